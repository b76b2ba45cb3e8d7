#ifndef PLATFORM_PIDFD_H_
#define PLATFORM_PIDFD_H_

// Process file descriptors: a handle on one process that never comes to mean another, unlike
// its pid, which the kernel hands out again once the process has been reaped. For the process
// and process-table layers; thread-safe.

#include <sys/types.h>

#include "platform/fd.h"

namespace platform::internal {

// A pidfd for pid, or an invalid Fd where the kernel cannot give one. *err is the errno of
// the failure (ESRCH: no such process), 0 on success.
Fd PidfdOpen(pid_t pid, int* err);

// Sends sig through pidfd, or by pid when pidfd is invalid: 0, or -1 with errno set.
int SignalVia(const Fd& pidfd, pid_t pid, int sig);

}  // namespace platform::internal

#endif  // PLATFORM_PIDFD_H_
