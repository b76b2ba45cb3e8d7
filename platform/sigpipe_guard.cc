/*
 * Blocks SIGPIPE on the constructing thread and records whether one was already pending; the
 * destructor takes a SIGPIPE that arose meanwhile and only then restores the old mask.
 */
#include "platform/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace platform {
namespace {

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  was_pending_ = SigpipePending();
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_ && SigpipePending()) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  // Restored only after the SIGPIPE is taken, since one still pending would otherwise be delivered
  // once unblocked.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace platform
