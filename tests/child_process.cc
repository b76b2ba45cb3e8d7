#include "tests/child_process.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/fs.h"

namespace revevaz_test {
namespace {

// How long the children of a stopped child get to end by themselves.
constexpr std::chrono::seconds kGrandchildGrace{10};

// The fields of /proc/<pid>/stat after the command name: state is the first, the parent id
// the second, the start time the twentieth. Nothing when the process is gone.
std::optional<std::vector<std::string>> StatFields(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

// Whether the process that had this id and start time still runs (a zombie does not).
bool StillRunning(pid_t pid, unsigned long long start) {
  const auto f = StatFields(pid);
  return f && (*f)[0] != "Z" && std::stoull((*f)[19]) == start;
}

}  // namespace

std::vector<std::pair<pid_t, unsigned long long>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, unsigned long long>> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const auto f = StatFields(static_cast<pid_t>(pid));
    if (f && std::stol((*f)[1]) == parent && (*f)[0] != "Z") {
      children.emplace_back(static_cast<pid_t>(pid), std::stoull((*f)[19]));
    }
  }
  closedir(proc);
  return children;
}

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
  // A limit goes through prlimit(1) and extra environment entries through env(1); each
  // replaces itself with what follows, so the child keeps the pid the test sees.
  if (options_.open_files > 0) {
    const std::string n = std::to_string(options_.open_files);
    o.argv = {"prlimit", "--nofile=" + n + ":" + n, "--"};
  }
  if (!options_.env.empty() || !options_.unset.empty()) {
    o.argv.push_back("env");
    for (const std::string& name : options_.unset) o.argv.insert(o.argv.end(), {"-u", name});
    o.argv.insert(o.argv.end(), options_.env.begin(), options_.env.end());
  }
  o.argv.insert(o.argv.end(), options_.argv.begin(), options_.argv.end());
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
  NoteGrandchildren();
  (void)process_.Signal(SIGKILL);  // refused once the child has been reaped
  waiter_.join();
  AwaitGrandchildren();
}

void ChildProcess::Signal(int sig) {
  if (!started()) return;
  NoteGrandchildren();
  (void)process_.Signal(sig);
}

void ChildProcess::NoteGrandchildren() {
  for (const auto& c : ChildrenOf(process_.pid())) {
    if (std::find(grandchildren_.begin(), grandchildren_.end(), c) == grandchildren_.end()) {
      grandchildren_.push_back(c);
    }
  }
}

// Children the child left behind get a grace to end by themselves (a station's forwarder and
// encoder do), then are killed: they are ours, started on this test's behalf.
void ChildProcess::AwaitGrandchildren() {
  const auto deadline = std::chrono::steady_clock::now() + kGrandchildGrace;
  for (const auto& [pid, start] : grandchildren_) {
    while (StillRunning(pid, start) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (StillRunning(pid, start)) kill(pid, SIGKILL);
  }
  grandchildren_.clear();
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  if (!started()) return std::nullopt;
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait_for(lock, limit, [&] { return status_.has_value(); });
  return status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!started()) return -1;
  NoteGrandchildren();
  (void)process_.Signal(SIGTERM);
  std::optional<int> s = WaitFor(grace);
  if (!s) {
    NoteGrandchildren();
    (void)process_.Signal(SIGKILL);
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait(lock, [&] { return status_.has_value(); });
    s = status_;
  }
  AwaitGrandchildren();
  return *s;
}

std::string ChildProcess::Stdout() const { return ReadFile(options_.stdout_path); }
std::string ChildProcess::Stderr() const { return ReadFile(options_.stderr_path); }

std::string ReadFile(const std::string& path) {
  platform::Result<std::string> text = platform::ReadFile(path);
  return text.ok() ? std::move(*text) : std::string();
}

long long StatusKiB(pid_t pid, std::string_view field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\n" + std::string(field) + ":");
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + field.size() + 2);  // "VmRSS:   1234 kB"
}

}  // namespace revevaz_test
