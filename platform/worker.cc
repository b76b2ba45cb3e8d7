#include "platform/worker.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "platform/errno_text.h"

namespace platform {
namespace {

// Runs make, which starts a thread: 0, or the system's reason the thread could not be had (a
// task limit reached, or no memory for its state).
template <class Make>
int ThreadStartError(Make&& make) {
  try {
    make();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace

Worker::Worker(std::string name, std::function<void(std::stop_token)> fn)
    : thread_([name = std::move(name), fn = std::move(fn)](std::stop_token stop) {
        // The kernel keeps 15 bytes of a thread name and refuses longer ones outright.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        fn(std::move(stop));
      }) {}

Result<Worker> Worker::Start(std::string name, std::function<void(std::stop_token)> fn) {
  std::optional<Worker> started;
  const int err = ThreadStartError([&] { started.emplace(std::move(name), std::move(fn)); });
  if (err != 0) return Fail(ErrnoText(err), err);
  return *std::move(started);
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    RequestStop();
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Worker::~Worker() {
  RequestStop();
  Join();
}

void Worker::RequestStop() { thread_.request_stop(); }

void Worker::Join() {
  if (!thread_.joinable()) return;
  // A worker that drops its own owner cannot wait for itself; it ends on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

Status StartDetached(std::function<void()> fn) {
  const int err = ThreadStartError([&] { std::thread(std::move(fn)).detach(); });
  if (err != 0) return Fail(ErrnoText(err), err);
  return {};
}

bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  // Workers sleep between passes when memory may be short, so the wait allocates nothing (a
  // condition_variable_any would make its own mutex on the heap).
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  const std::stop_callback wake(stop, [&] {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return stopped; });
  return !stop.stop_requested();
}

}  // namespace platform
