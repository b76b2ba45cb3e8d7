#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/descriptor_reserve.h"
#include "platform/look_path.h"
#include "platform/path.h"
#include "platform/pidfd.h"

extern char** environ;

namespace platform {
namespace {

// What the copying threads of byte sinks share with Wait.
struct CopyState {
  std::mutex mu;                  // guards the fields below
  std::condition_variable ended;  // notified as each copying thread ends
  int running = 0;                // copying threads that have not ended
  std::string error;              // the first failure of a copying thread
};

}  // namespace

// Threads: the owner's (Start, the pipe ends, the destructor), one waiting thread (Wait), any
// number of signalling threads (Signal), and one copying thread per byte sink.
struct Process::State {
  pid_t pid = -1;
  Fd pidfd;  // invalid where the kernel cannot give one (or a client's start would have to
             // take it from the reserve): then Signal uses the pid, which stays ours until
             // reaped because Wait reaps under mu
  std::array<Fd, 3> pipe_ends;  // the station's ends of piped streams; owner's thread
  // Closing stop_write stops the copying threads: at once for a Process dropped without
  // Wait, at the end of the grace for one being waited for.
  Fd stop_read, stop_write;
  std::vector<std::thread> copiers;  // started by Start; joined by Wait or the destructor
  std::atomic<bool> wait_called{false};
  CopyState copy;

  mutable std::mutex mu;  // guards the fields below; held across each signal sent, so a
                          // signal never races the reaping of the pid
  bool reaped = false;
  int code = -1;
  int signal = 0;
  bool core_dumped = false;

  ~State() { StopCopying(); }

  // Stops the copying threads and waits for them; the output they have not copied is lost.
  void StopCopying() {
    (void)stop_write.Close();
    for (std::thread& t : copiers) t.join();
    copiers.clear();
  }

  // Lets the copying threads run until the output ends or until `deadline`, then stops them.
  void FinishCopying(std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock<std::mutex> lock(copy.mu);
      copy.ended.wait_until(lock, deadline, [this] { return copy.running == 0; });
    }
    StopCopying();
  }
};

namespace {

constexpr int kCopyBuffer = 32 * 1024;

// Moves fd out of the standard stream numbers, so a child-side descriptor never sits on the
// number it is to be dup'ed onto (where the dup would leave it close-on-exec).
Result<Fd> AboveStdStreams(Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail("dup: " + ErrnoText(errno));
  return Fd(moved);
}

Result<Fd> Dup(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Fail("dup: " + ErrnoText(errno));
  return Fd(copy);
}

// What Start prepares for one standard stream before the child exists.
struct StreamPlan {
  Fd child;        // dup'ed onto the stream's number in the child; invalid: left as it is
  Fd station;      // kept by the Process (kPipe)
  Fd sink_source;  // read by a copying thread (kSink)
};

Status PlanStream(const Stream& st, int target, const StreamPlan* out_plan, const Stream* out,
                  StreamPlan* plan) {
  switch (st.kind) {
    case Stream::Kind::kNull: {
      Result<Fd> null = OpenNull();
      if (!null) return Fail(null.error());
      plan->child = std::move(*null);
      break;
    }
    case Stream::Kind::kPipe: {
      Result<Pipe> p = Pipe::Make();
      if (!p) return Fail(p.error());
      plan->child = std::move(target == 0 ? p->read : p->write);
      plan->station = std::move(target == 0 ? p->write : p->read);
      break;
    }
    case Stream::Kind::kFd: {
      Result<Fd> copy = Dup(st.fd);
      if (!copy) return Fail(copy.error());
      plan->child = std::move(*copy);
      break;
    }
    case Stream::Kind::kSink: {
      if (target == 0 || st.sink == nullptr) return Fail("exec: a byte sink cannot be read from");
      if (out != nullptr && out->kind == Stream::Kind::kSink && out->sink == st.sink) {
        // Standard error into the writer standard output already goes to: one pipe for both.
        Result<Fd> copy = Dup(out_plan->child.get());
        if (!copy) return Fail(copy.error());
        plan->child = std::move(*copy);
        break;
      }
      Result<Pipe> p = Pipe::Make();
      if (!p) return Fail(p.error());
      plan->child = std::move(p->write);
      plan->sink_source = std::move(p->read);
      break;
    }
    case Stream::Kind::kInherit: {
      // A standard stream the station itself has closed stays closed in the child.
      Result<Fd> copy = Dup(target);
      if (copy) plan->child = std::move(*copy);
      return {};
    }
  }
  Result<Fd> lifted = AboveStdStreams(std::move(plan->child));
  if (!lifted) return Fail(lifted.error());
  plan->child = std::move(*lifted);
  return {};
}

// posix_spawn's file actions and attributes, destroyed on every path.
class SpawnPlan {
 public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The station blocks SIGTERM and SIGINT in every thread for its shutdown worker and may
    // ignore SIGPIPE; a child must start with neither.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Each file action is recorded in memory the C library allocates; an action that could not be
  // recorded fails the spawn, rather than start a child without it.
  void Dup2(int fd, int target) { Note(posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
  void Chdir(const std::string& dir) {
    Note(posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()));
  }
  // Whatever a library opened without close-on-exec does not reach the child either.
  void CloseTheRest() { Note(posix_spawn_file_actions_addclosefrom_np(&actions_, 3)); }

  // 0 and the child's pid, or the errno of the failed spawn (exec included).
  int Spawn(const std::string& path, const std::vector<std::string>& args, pid_t* pid) const {
    if (failed_ != 0) return failed_;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  void Note(int err) {
    if (failed_ == 0) failed_ = err;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int failed_ = 0;  // the first file action that could not be recorded
};

// Copies the child's output into the sink until the output ends or stop_fd reports its end.
// After a short write the rest is read and dropped, so the child never blocks on a full pipe.
// `buf` comes from the starter: an allocation that fails here, with no one to report it to,
// would end the process.
void CopyIntoSink(Fd source, std::vector<char> buf, Writer* sink, int stop_fd, CopyState* state) {
  std::string failure;
  bool short_write = false;
  for (;;) {
    pollfd p[2] = {{source.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = "poll: " + ErrnoText(errno);
      break;
    }
    if (p[1].revents != 0) break;
    Result<std::size_t> n = source.Read(buf.data(), buf.size());
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    if (short_write) continue;
    try {
      if (sink->Write(std::string_view(buf.data(), *n)) < *n) short_write = true;
    } catch (const std::bad_alloc&) {
      // A sink without memory for these bytes loses them, as a log loses a line; nobody above
      // this thread could take the failure.
    }
  }
  if (failure.empty() && short_write) failure = "short write";
  std::lock_guard<std::mutex> lock(state->mu);
  if (state->error.empty()) state->error = std::move(failure);
  --state->running;
  state->ended.notify_all();
}

// The program to run, checked before anything is opened: argv[0] found through $PATH, and
// the working directory it is to run in (Go reports a missing one as a failed chdir).
Result<std::string> ProgramPath(const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return Fail("exec: no command");
  Result<std::string> path = options.argv[0].find('/') != std::string::npos
                                 ? Result<std::string>(options.argv[0])
                                 : LookPath(options.argv[0]);
  if (path && !options.dir.empty()) {
    struct stat st;
    if (::stat(options.dir.c_str(), &st) != 0) {
      return Fail(PathErrorText("chdir", options.dir, errno));
    }
  }
  return path;
}

}  // namespace

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::Start(const ProcessOptions& options) {
  Result<std::string> path = ProgramPath(options);
  if (!path) return Fail(path.error());
  std::array<StreamPlan, 3> plans;
  const Stream* streams[3] = {&options.in, &options.out, &options.err};
  for (int i = 0; i < 3; ++i) {
    Status st = PlanStream(*streams[i], i, i == 2 ? &plans[1] : nullptr,
                           i == 2 ? &options.out : nullptr, &plans[i]);
    if (!st) return Fail(st.error());
  }
  auto s = std::make_unique<State>();
  const bool any_sink = std::any_of(plans.begin(), plans.end(),
                                    [](const StreamPlan& p) { return p.sink_source.valid(); });
  if (any_sink) {
    Result<Pipe> stop = Pipe::Make();
    if (!stop) return Fail(stop.error());
    s->stop_read = std::move(stop->read);
    s->stop_write = std::move(stop->write);
  }

  // The copying threads come first, each with its buffer: a thread that cannot be made (a task
  // limit reached, no memory) fails the start before there is a child to take back. Until the
  // child runs they wait on output that has not begun; a failed start stops them (the State's
  // destructor).
  for (int i = 0; i < 3; ++i) {
    if (!plans[i].sink_source.valid()) continue;
    {
      std::lock_guard<std::mutex> lock(s->copy.mu);
      ++s->copy.running;
    }
    try {
      std::vector<char> buf(kCopyBuffer);
      s->copiers.emplace_back(CopyIntoSink, std::move(plans[i].sink_source), std::move(buf),
                              streams[i]->sink, s->stop_read.get(), &s->copy);
    } catch (const std::system_error& e) {
      return Fail("fork/exec " + *path + ": " + ErrnoText(e.code().value()), e.code().value());
    } catch (const std::bad_alloc&) {
      return Fail("fork/exec " + *path + ": " + ErrnoText(ENOMEM), ENOMEM);
    }
  }

  SpawnPlan spawn;
  for (int i = 0; i < 3; ++i) {
    if (plans[i].child.valid()) spawn.Dup2(plans[i].child.get(), i);
  }
  if (!options.dir.empty()) spawn.Chdir(options.dir);
  spawn.CloseTheRest();
  if (const int err = spawn.Spawn(*path, options.argv, &s->pid); err != 0) {
    return Fail("fork/exec " + *path + ": " + ErrnoText(err), err);
  }
  // Nobody but this Process reaps the child, so its pid cannot have been reused yet. A start
  // made for a client's request gives its pidfd up rather than take one of the descriptors kept
  // for the process's own work; the pid serves as well until this Process reaps the child.
  int pidfd_err = 0;
  s->pidfd = ForClientWork(internal::PidfdOpen(s->pid, &pidfd_err));

  for (int i = 0; i < 3; ++i) s->pipe_ends[i] = std::move(plans[i].station);
  Process p;
  p.s_ = std::move(s);
  return p;
}

pid_t Process::pid() const { return s_ ? s_->pid : -1; }

Fd& Process::stdin_pipe() {
  assert(s_);
  return s_->pipe_ends[0];
}
Fd& Process::stdout_pipe() {
  assert(s_);
  return s_->pipe_ends[1];
}
Fd& Process::stderr_pipe() {
  assert(s_);
  return s_->pipe_ends[2];
}

namespace {

// waitid(2) retried on EINTR: 0, or the errno.
int WaitId(pid_t pid, siginfo_t* info, int options) {
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), info, options) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Status Process::Wait() {
  if (!s_) return Fail("exec: not started");
  if (s_->wait_called.exchange(true)) return Fail("exec: Wait was already called");
  // Wait for the end without reaping, then reap under the lock: Signal, which sends under the
  // same lock, then either reaches the unreaped child or sees that it is gone.
  siginfo_t info{};
  int err = WaitId(s_->pid, &info, WEXITED | WNOWAIT);
  const auto ended = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (err == 0) err = WaitId(s_->pid, &info, WEXITED);
    s_->reaped = true;
    if (err == 0 && info.si_code == CLD_EXITED) {
      s_->code = info.si_status;
    } else if (err == 0) {
      s_->signal = info.si_status;
      s_->core_dumped = info.si_code == CLD_DUMPED;
    }
  }
  for (Fd& end : s_->pipe_ends) (void)end.Close();
  s_->FinishCopying(ended + kOutputGrace);

  if (err != 0) return Fail("wait: " + ErrnoText(err));
  if (s_->signal != 0) {
    return Fail("signal: " + SignalName(s_->signal) + (s_->core_dumped ? " (core dumped)" : ""));
  }
  if (s_->code != 0) return Fail("exit status " + std::to_string(s_->code));
  std::lock_guard<std::mutex> lock(s_->copy.mu);
  if (!s_->copy.error.empty()) return Fail(s_->copy.error);
  return {};
}

int Process::exit_code() const {
  if (!s_) return -1;
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->code;
}

int Process::exit_signal() const {
  if (!s_) return 0;
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->signal;
}

Status Process::Signal(int sig) {
  if (!s_) return Fail("os: process not initialized");
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->reaped) return Fail("os: process already finished");
  if (internal::SignalVia(s_->pidfd, s_->pid, sig) == 0) return {};
  if (errno == ESRCH) return Fail("os: process already finished");
  return Fail(ErrnoText(errno));
}

}  // namespace platform
