/*
 * Opens process file descriptors and sends signals through the kernel's pidfd calls where the
 * headers define them, reporting ENOSYS or falling back to kill by pid otherwise.
 */
#include "platform/pidfd.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform::internal {

Fd PidfdOpen(pid_t pid, int* err) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  *err = fd < 0 ? errno : 0;
  if (fd >= 0) return Fd(static_cast<int>(fd));
#else
  *err = ENOSYS;
#endif
  return Fd();
}

int SignalVia(const Fd& pidfd, pid_t pid, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd.valid()) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0));
  }
#endif
  return ::kill(pid, sig);
}

}  // namespace platform::internal
