// The one includer of libproc2.
#include "platform/proctable.h"

#include <libproc2/pids.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fd.h"
#include "platform/path.h"
#include "platform/pidfd.h"

namespace platform {
namespace {

enum pids_item kItems[] = {PIDS_ID_PID, PIDS_CMD, PIDS_CMDLINE_V, PIDS_CMDLINE, PIDS_TICS_BEGAN};
enum Slot { kPid, kName, kArgs, kJoined, kBegan };

// One libproc2 reading context, released on every path.
class Table {
 public:
  Table() : rc_(procps_pids_new(&info_, kItems, sizeof kItems / sizeof kItems[0])) {}
  ~Table() {
    if (info_ != nullptr) procps_pids_unref(&info_);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // "" when the context could be made, else why not.
  std::string error() const {
    return rc_ < 0 ? "read process table: " + ErrnoText(-rc_) : std::string();
  }
  pids_info* info() const { return info_; }

 private:
  pids_info* info_ = nullptr;
  int rc_;
};

ProcEntry EntryOf(pids_stack* stack, [[maybe_unused]] pids_info* info) {
  ProcEntry e;
  e.pid = PIDS_VAL(kPid, s_int, stack, info);
  e.name = PIDS_VAL(kName, str, stack, info);
  e.start_time = PIDS_VAL(kBegan, ull_int, stack, info);
  char** args = PIDS_VAL(kArgs, strv, stack, info);
  // An empty or unreadable command line comes back as the one argument "-", while the joined
  // form shows the name in brackets instead; a command line that really is "-" shows "-".
  const std::string_view joined = PIDS_VAL(kJoined, str, stack, info);
  const bool empty = args != nullptr && args[0] != nullptr && args[1] == nullptr &&
                     std::string_view(args[0]) == "-" && joined != "-";
  for (char** a = args; !empty && a != nullptr && *a != nullptr; ++a) e.cmdline.emplace_back(*a);
  return e;
}

}  // namespace

pid_t SelfPid() { return ::getpid(); }

Result<std::uint64_t> ProcessStartTime(pid_t pid) {
  Table table;
  if (!table.error().empty()) return Fail(table.error());
  unsigned want = static_cast<unsigned>(pid);
  pids_fetch* f = procps_pids_select(table.info(), &want, 1, PIDS_SELECT_PID);
  if (f == nullptr || f->counts->total < 1) return Fail("os: process already finished", ESRCH);
  return static_cast<std::uint64_t>(PIDS_VAL(kBegan, ull_int, f->stacks[0], table.info()));
}

Result<std::vector<ProcEntry>> ListProcesses() {
  Table table;
  if (!table.error().empty()) return Fail(table.error());
  // libproc2 skips a process whose /proc entry is gone by the time it is read.
  errno = 0;
  pids_fetch* f = procps_pids_reap(table.info(), PIDS_FETCH_TASKS_ONLY);
  if (f == nullptr) return Fail("read process table: " + ErrnoText(errno != 0 ? errno : EIO));
  std::vector<ProcEntry> entries;
  entries.reserve(static_cast<std::size_t>(f->counts->total));
  for (int i = 0; i < f->counts->total; ++i) entries.push_back(EntryOf(f->stacks[i], table.info()));
  return entries;
}

Status SignalProcess(const ProcEntry& entry, int sig) {
  // Pin the process first, then compare its start time: a pidfd keeps naming the process it
  // was opened for, so a pid reused after the check cannot receive the signal.
  int err = 0;
  Fd pidfd = internal::PidfdOpen(entry.pid, &err);
  if (err == ESRCH) return Fail("os: process already finished");
  const Result<std::uint64_t> start_time = ProcessStartTime(entry.pid);
  if (!start_time.ok() || *start_time != entry.start_time) {
    return Fail("os: process already finished");
  }
  const int rc = internal::SignalVia(pidfd, entry.pid, sig);
  if (rc == 0) return {};
  if (errno == ESRCH) return Fail("os: process already finished");
  return Fail(ErrnoText(errno));
}

}  // namespace platform
