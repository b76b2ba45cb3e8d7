#ifndef PLATFORM_WORKER_H_
#define PLATFORM_WORKER_H_

// A worker thread with an owner: the destructor asks the worker to stop and joins it. The
// station's workers run for the life of the process (their owners are never destroyed);
// tests and benchmarks stop theirs. A worker's periodic waits go through its StopToken so a
// stop request ends a wait at once.
//
// Move-only. RequestStop and Join are called by the owner's thread.
//
// A thread cannot always be made (a task limit reached, no memory): the constructor then
// throws (std::system_error, std::bad_alloc), while Start and StartDetached fail with the
// system's reason, for the callers that must go on without the thread.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/result.h"

namespace platform {

class Worker {
 public:
  Worker() = default;
  // Runs fn on a new thread named name (the first 15 bytes, as the kernel keeps them).
  Worker(std::string name, std::function<void(std::stop_token)> fn);
  // The same, failing with the system's reason ("resource temporarily unavailable") when no
  // thread can be made.
  static Result<Worker> Start(std::string name, std::function<void(std::stop_token)> fn);
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept;
  ~Worker();

  // Asks the worker to stop: its StopToken turns and its SleepFor returns at once.
  void RequestStop();
  // Waits for the worker to end (without asking it to). A worker that owns itself and calls
  // this is let go instead, since it cannot wait for itself.
  void Join();
  bool joinable() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// Runs fn on a new thread that nobody joins; fails with the system's reason when no thread can
// be made, and fn is not run then.
Status StartDetached(std::function<void()> fn);

// Sleeps for d, or less when a stop is requested: true when the whole time passed. Allocates
// nothing and never throws.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d);

}  // namespace platform

#endif  // PLATFORM_WORKER_H_
