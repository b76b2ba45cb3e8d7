#ifndef PLATFORM_PROC_STAT_H_
#define PLATFORM_PROC_STAT_H_

// What /proc tells of a process's identity without the process table: its start time from
// /proc/<pid>/stat, its pid namespace and the boot it runs in. Each call reads the files
// afresh on the caller's thread; no state, thread-safe.
//
// /proc shows the processes of the pid namespace it was mounted for, which need not be the
// caller's own (a container that shares the host's /proc): StatOf("self") gives the pid /proc
// knows the caller by, and a caller whose getpid() differs cannot look its peers up there.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace platform {

struct ProcStat {
  pid_t pid = 0;                 // field 1: the pid in the namespace of this /proc
  std::uint64_t start_time = 0;  // field 22: clock ticks since boot
};

// The stat line of /proc/<which>/stat, where which is a decimal pid or "self". No such
// process fails with "os: process already finished" and the errno ESRCH; any other failure
// says nothing about the process.
Result<ProcStat> StatOf(const std::string& which);

// The kernel's boot id (/proc/sys/kernel/random/boot_id) as 32 lower-case hexadecimal digits,
// its dashes left out: it differs on every boot.
Result<std::string> BootId();

// The inode of the caller's pid namespace (/proc/self/ns/pid): it tells namespaces apart for
// as long as they exist.
Result<std::uint64_t> PidNamespaceId();

}  // namespace platform

#endif  // PLATFORM_PROC_STAT_H_
