// The one includer of libproc2.
//
// Design:
//   Threads: libproc2 keeps its read buffers per thread (a few hundred kB of heap) and never
//     frees them when the thread ends, while the station calls in from a new thread for each
//     HTTP request. So every libproc2 call runs on one thread of this module, "proctable",
//     started by StartProcessTable before the program serves (a call must not need a thread
//     it may not get) and kept for the life of the process (never joined: a call may come at
//     any time, up to the exit). Its buffers are made once and used again. When the thread
//     could not be made, every call fails as a table that cannot be read; a program that never
//     starts it (a tool, a test) reads the table on the calling thread.
//   Queue: calls are handed to that thread in arrival order through a mutex-guarded list;
//     each caller blocks until its call has run, so the list holds at most one call per
//     waiting caller (they are few: VOD starts and stops). Only the libproc2 reads go
//     through it: the pidfd and the signal stay on the caller's thread.
//   Ownership: a queued call and its result live on the caller's stack; the thread only runs
//     it, and what the call throws reaches its caller. The thread and its list are never
//     destroyed.

#include "platform/proctable.h"

#include <libproc2/pids.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/fd.h"
#include "platform/path.h"
#include "platform/pidfd.h"
#include "platform/worker.h"

namespace platform {
namespace {

// The one thread that calls libproc2.
class TableThread {
 public:
  // Starts the thread once; later calls give the first call's outcome.
  static Status Start() {
    std::lock_guard<std::mutex> lock(StartMu());
    if (started_ == nullptr && start_failure_.empty()) {
      auto* thread = new TableThread;
      Result<Worker> worker =
          Worker::Start("proctable", [thread](std::stop_token) { thread->Serve(); });
      if (worker.ok()) {
        thread->worker_ = std::move(*worker);
        started_.store(thread);
      } else {
        delete thread;
        start_failure_ = "read process table: " + worker.error();
      }
    }
    if (!start_failure_.empty()) return Fail(start_failure_);
    return {};
  }

  // Runs fn on the thread and returns once it has run; what fn throws is thrown here. Fails
  // at once when the thread could not be made.
  static Status Run(const std::function<void()>& fn) {
    TableThread* const thread = started_.load();
    if (thread == nullptr) {
      std::unique_lock<std::mutex> lock(StartMu());
      if (!start_failure_.empty()) return Fail(start_failure_);
      lock.unlock();
      fn();
      return {};
    }
    std::packaged_task<void()> task(fn);
    std::future<void> done = task.get_future();
    thread->Queue(&task);
    done.get();
    return {};
  }

 private:
  TableThread() = default;

  static std::mutex& StartMu() {
    static std::mutex* const mu = new std::mutex;
    return *mu;
  }

  void Queue(std::packaged_task<void()>* task) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(task);
    queued_.notify_one();
  }

  void Serve() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      queued_.wait(lock, [&] { return !calls_.empty(); });
      std::packaged_task<void()>* task = calls_.front();
      calls_.pop_front();
      lock.unlock();
      // The task keeps what the call throws for its caller, so the thread serves on.
      (*task)();
    }
  }

  static inline std::atomic<TableThread*> started_{nullptr};  // set once, never cleared
  static inline std::string start_failure_;                   // guarded by StartMu()

  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::packaged_task<void()>*> calls_;  // guarded by mu_
  Worker worker_;  // set by Start; the thread waits for calls until then
};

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

Result<std::uint64_t> ReadStartTime(pid_t pid) {
  Table table;
  if (!table.error().empty()) return Fail(table.error());
  unsigned want = static_cast<unsigned>(pid);
  pids_fetch* f = procps_pids_select(table.info(), &want, 1, PIDS_SELECT_PID);
  if (f == nullptr || f->counts->total < 1) return Fail("os: process already finished", ESRCH);
  return static_cast<std::uint64_t>(PIDS_VAL(kBegan, ull_int, f->stacks[0], table.info()));
}

Result<std::vector<ProcEntry>> ReadProcesses() {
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

}  // namespace

pid_t SelfPid() { return ::getpid(); }

Status StartProcessTable() { return TableThread::Start(); }

Result<std::uint64_t> ProcessStartTime(pid_t pid) {
  std::optional<Result<std::uint64_t>> start;
  if (Status run = TableThread::Run([&] { start.emplace(ReadStartTime(pid)); }); !run.ok()) {
    return Fail(run.error());
  }
  return std::move(*start);
}

Result<std::vector<ProcEntry>> ListProcesses() {
  std::optional<Result<std::vector<ProcEntry>>> entries;
  if (Status run = TableThread::Run([&] { entries.emplace(ReadProcesses()); }); !run.ok()) {
    return Fail(run.error());
  }
  return std::move(*entries);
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
