#include "platform/worker.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/errno_text.h"

namespace platform {

Worker::Worker(std::string name, std::function<void(std::stop_token)> fn)
    : thread_([name = std::move(name), fn = std::move(fn)](std::stop_token stop) {
        // The kernel keeps 15 bytes of a thread name and refuses longer ones outright.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        fn(std::move(stop));
      }) {}

Result<Worker> Worker::Start(std::string name, std::function<void(std::stop_token)> fn) {
  try {
    return Worker(std::move(name), std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(ErrnoText(e.code().value()), e.code().value());
  }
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
  try {
    std::thread(std::move(fn)).detach();
    return {};
  } catch (const std::system_error& e) {
    return Fail(ErrnoText(e.code().value()), e.code().value());
  }
}

bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing but a stop request ends the wait early: the predicate stays false.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace platform
