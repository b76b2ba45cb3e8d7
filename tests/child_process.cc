#include "tests/child_process.h"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/fs.h"

namespace revevaz_test {

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  constexpr int kFlags =
      platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate;
  platform::Result<platform::File> out = platform::File::Open(options_.stdout_path, kFlags, 0644);
  platform::Result<platform::File> err = platform::File::Open(options_.stderr_path, kFlags, 0644);
  if (!out || !err) {
    error_ = !out ? out.error() : err.error();
    return;
  }
  platform::ProcessOptions o;
  o.argv = options_.argv;
  o.dir = options_.cwd;
  o.out = platform::Stream::Descriptor(out->fd());
  o.err = platform::Stream::Descriptor(err->fd());
  platform::Result<platform::Process> p = platform::Process::Start(o);
  if (!p) {
    error_ = p.error();
    return;
  }
  process_ = std::move(*p);
  waiter_ = std::thread([this] {
    (void)process_.Wait();
    const int code = process_.exit_code();
    const int sig = process_.exit_signal();
    std::lock_guard<std::mutex> lock(mu_);
    status_ = code >= 0 ? code : sig > 0 ? 128 + sig : -1;
    ended_.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  if (!started()) return;
  (void)process_.Signal(SIGKILL);  // refused once the child has been reaped
  waiter_.join();
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  if (!started()) return std::nullopt;
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait_for(lock, limit, [&] { return status_.has_value(); });
  return status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!started()) return -1;
  (void)process_.Signal(SIGTERM);
  if (std::optional<int> s = WaitFor(grace)) return *s;
  (void)process_.Signal(SIGKILL);
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait(lock, [&] { return status_.has_value(); });
  return *status_;
}

std::string ChildProcess::Stdout() const { return ReadFile(options_.stdout_path); }
std::string ChildProcess::Stderr() const { return ReadFile(options_.stderr_path); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace revevaz_test
