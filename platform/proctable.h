#ifndef PLATFORM_PROCTABLE_H_
#define PLATFORM_PROCTABLE_H_

// The host's process table (libproc2 over /proc): every process with its name and command
// line. Thread-safe: each call reads the table afresh, on one thread of the module's own
// (started by StartProcessTable) whatever thread calls (see proctable.cc), so callers on
// short-lived threads leave nothing behind.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

struct ProcEntry {
  pid_t pid = 0;
  std::string name;                  // the command name (comm): at most 15 bytes, except that
                                     // kernel workers add their work queue's name
  std::vector<std::string> cmdline;  // the arguments; empty for kernel threads
  std::uint64_t start_time = 0;      // start time in clock ticks since boot: the identity
};

// The calling process's id.
pid_t SelfPid();

// Starts the one thread that reads the table, so that no later call needs a thread of its own.
// A program that serves calls it once before it serves; later calls give the first one's
// outcome. When it fails ("read process table: <reason>"), every call below fails the same way.
// Without it the table is read on the calling thread.
Status StartProcessTable();

// Every process of the host. A process that ends while the table is read is left out; only
// a table that cannot be read at all is a failure.
Result<std::vector<ProcEntry>> ListProcesses();

// The start time of the process pid (clock ticks since boot, as ProcEntry gives it). No such
// process fails with "os: process already finished" and the errno ESRCH; a table that cannot be
// read fails otherwise, and says nothing about the process.
Result<std::uint64_t> ProcessStartTime(pid_t pid);

// Sends sig to the process of entry, unless that process id now belongs to another process
// (different start time) or has ended: then nothing is sent and it fails with
// "os: process already finished".
Status SignalProcess(const ProcEntry& entry, int sig);

}  // namespace platform

#endif  // PLATFORM_PROCTABLE_H_
