#ifndef PLATFORM_SIGPIPE_GUARD_H_
#define PLATFORM_SIGPIPE_GUARD_H_

// Writing into a pipe or socket whose reader is gone raises SIGPIPE, which would end the whole
// process over one vanished peer; some calls (sendfile, splice) have no flag to avoid it. A
// SigpipeGuard holds SIGPIPE back on its own thread while it lives, so the call fails with
// EPIPE instead, and on leaving takes away a SIGPIPE that the guarded calls raised, so neither
// this process nor a later write on this thread sees it. Only this thread's mask changes, and
// only briefly: child processes started elsewhere keep the default disposition.
//
// Not shared between threads: construct and destroy it on the thread that writes.

#include <signal.h>

namespace platform {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;  // a SIGPIPE pending before the guard is not ours to take
};

}  // namespace platform

#endif  // PLATFORM_SIGPIPE_GUARD_H_
