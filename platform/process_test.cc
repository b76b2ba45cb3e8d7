#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/fd_count.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_until.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using testing::OpenFdCount;
using testing::TempDir;
using testing::WaitUntil;

// A sink that keeps what it is given; it takes at most `limit` bytes of each write.
class StringSink : public Writer {
 public:
  explicit StringSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  std::size_t Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t n = std::min(bytes.size(), limit_);
    text_.append(bytes.substr(0, n));
    return n;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::string text_;
};

ProcessOptions Sh(const std::string& script) { return {{"sh", "-c", script}, {}, {}, {}, {}}; }

Process MustStart(const ProcessOptions& o) {
  Result<Process> p = Process::Start(o);
  EXPECT_TRUE(p.ok()) << p.error();
  return p.ok() ? std::move(*p) : Process();
}

// Wait on a thread of its own; a child still running after the patience runs out is killed,
// so a child that ignores what the test sends ends the test with a wrong text, not a hang.
Status WaitOrKill(Process& p) {
  std::atomic<bool> done{false};
  Status result;
  std::thread waiter([&] {
    result = p.Wait();
    done = true;
  });
  if (!WaitUntil([&] { return done.load(); })) (void)p.Signal(SIGKILL);
  waiter.join();
  return result;
}

std::string ReadAll(const Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    Result<std::size_t> n = fd.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ProcessTest, WaitReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    const char* error;
    int code;
    int signal;
  };
  const Case kCases[] = {
      {"exit 0", "", 0, 0},
      {"exit 2", "exit status 2", 2, 0},
      {"exit 255", "exit status 255", 255, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -INT $$", "signal: interrupt", -1, SIGINT},
      {"kill -HUP $$", "signal: hangup", -1, SIGHUP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    Process p = MustStart(Sh(c.script));
    EXPECT_EQ(p.exit_code(), -1) << "not waited for yet";
    Status st = p.Wait();
    EXPECT_EQ(st.ok(), std::string(c.error).empty());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(p.exit_code(), c.code);
    EXPECT_EQ(p.exit_signal(), c.signal);
  }
}

TEST(ProcessTest, WaitMisuseIsReported) {
  Process never;
  EXPECT_EQ(never.Wait().error(), "exec: not started");
  EXPECT_EQ(never.Signal(SIGTERM).error(), "os: process not initialized");
  Process p = MustStart(Sh("exit 0"));
  Process moved = std::move(p);
  EXPECT_TRUE(moved.Wait().ok());
  EXPECT_EQ(moved.Wait().error(), "exec: Wait was already called");
}

TEST(ProcessTest, StartFailuresAreErrorsNotExitStatuses) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string not_executable = dir / "plain";
  ::close(::open(not_executable.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  const std::string no_interpreter = dir / "script";
  {
    const int fd = ::open(no_interpreter.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    const std::string text = "#!" + dir.path() + "/missing-interpreter\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string error;
  };
  const Case kCases[] = {
      {{"revevaz-no-such-program"},
       "",
       "exec: \"revevaz-no-such-program\": executable file not found in $PATH"},
      {{}, "", "exec: no command"},
      {{not_executable}, "", "fork/exec " + not_executable + ": permission denied"},
      // The exec itself fails (the interpreter is missing) after the checks have passed.
      {{no_interpreter}, "", "fork/exec " + no_interpreter + ": no such file or directory"},
      {{"sh", "-c", "exit 0"},
       dir / "missing",
       "chdir " + (dir / "missing") + ": no such file or directory"},
  };
  const int before = OpenFdCount();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    ProcessOptions o{c.argv, Stream::Piped(), Stream::Piped(), Stream::Piped(), c.dir};
    Result<Process> p = Process::Start(o);
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.error);
  }
  EXPECT_EQ(OpenFdCount(), before) << "a failed start must close what it opened";
}

TEST(ProcessTest, PipesCarryBytesBothWaysAndWaitClosesTheStationsEnds) {
  ProcessOptions o{{"cat"}, Stream::Piped(), Stream::Piped(), Stream::Null(), ""};
  const int before = OpenFdCount();
  {
    Process p = MustStart(o);
    ASSERT_TRUE(p.stdin_pipe().valid() && p.stdout_pipe().valid());
    EXPECT_FALSE(p.stderr_pipe().valid());
    ASSERT_TRUE(p.stdin_pipe().WriteAll("through the child\n").ok());
    ASSERT_TRUE(p.stdin_pipe().Close().ok());
    EXPECT_EQ(ReadAll(p.stdout_pipe()), "through the child\n");
    EXPECT_TRUE(p.Wait().ok());
    EXPECT_FALSE(p.stdout_pipe().valid());
    EXPECT_LE(OpenFdCount(), before + 1) << "at most the pidfd stays until the Process goes";
  }
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(ProcessTest, SinkReceivesAllOutputInOrder) {
  StringSink sink;
  ProcessOptions o = Sh("seq 1 200000; echo err >&2; echo last");
  o.out = Stream::Into(&sink);
  o.err = Stream::Into(&sink);  // the same sink: one pipe, so the order holds
  Process p = MustStart(o);
  ASSERT_TRUE(p.Wait().ok());
  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  want += "err\nlast\n";
  EXPECT_EQ(sink.text(), want);
}

TEST(ProcessTest, SeparateSinksForOutputAndErrors) {
  StringSink out, err;
  ProcessOptions o = Sh("echo to-out; echo to-err >&2");
  o.out = Stream::Into(&out);
  o.err = Stream::Into(&err);
  Process p = MustStart(o);
  ASSERT_TRUE(p.Wait().ok());
  EXPECT_EQ(out.text(), "to-out\n");
  EXPECT_EQ(err.text(), "to-err\n");
}

TEST(ProcessTest, ShortWriteIsReportedAndTheChildIsNotBlocked) {
  StringSink stingy(0);
  ProcessOptions o = Sh("head -c 1000000 /dev/zero");  // more than a pipe holds
  o.out = Stream::Into(&stingy);
  Process p = MustStart(o);
  EXPECT_EQ(WaitOrKill(p).error(), "short write");
  EXPECT_EQ(p.exit_code(), 0) << "the child ran to its end";
}

// A child that leaves a background process holding its output and exits: Wait reports the
// child's own end instead of waiting for the output to close, and what the child wrote before
// it exited has reached the sink by then.
TEST(ProcessTest, WaitIsNotHeldUpByADescendantKeepingTheOutputOpen) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  StringSink sink, other;
  struct Case {
    const char* name;
    Stream out, err;
    int reported_on;  // the stream whose sink is `sink`
  };
  const Case kCases[] = {
      {"output into a sink", Stream::Into(&sink), Stream::Null(), 1},
      {"errors into a sink", Stream::Null(), Stream::Into(&sink), 2},
      {"both into one sink", Stream::Into(&sink), Stream::Into(&sink), 1},
      {"each into a sink of its own", Stream::Into(&other), Stream::Into(&sink), 2},
      {"output piped, errors into a sink", Stream::Piped(), Stream::Into(&sink), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = dir / "lingering.pid";
    ::unlink(pid_file.c_str());
    ProcessOptions o = Sh("sleep 600 & echo $! >" + pid_file + "; echo before-exit >&" +
                          std::to_string(c.reported_on) + "; exit 1");
    o.out = c.out;
    o.err = c.err;
    Process p = MustStart(o);
    Status st;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      st = p.Wait();
      returned = true;
    });
    const bool in_time = WaitUntil([&] { return returned.load(); });
    // The background process is ended either way: that also frees a Wait that waits for it.
    pid_t lingering = 0;
    EXPECT_TRUE(WaitUntil([&] {
      Fd f(::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC));
      const std::string text = ReadAll(f);
      if (text.find('\n') == std::string::npos) return false;
      lingering = std::stoi(text);
      return true;
    }));
    const bool was_running = lingering > 0 && ::kill(lingering, 0) == 0;
    if (lingering > 0) ::kill(lingering, SIGKILL);
    waiter.join();
    EXPECT_TRUE(in_time) << "Wait lasted as long as the background process";
    EXPECT_TRUE(was_running) << "the case did not leave the process it is about";
    EXPECT_EQ(st.error(), "exit status 1");
    EXPECT_EQ(sink.text(), "before-exit\n");
    sink.Clear();
  }
}

TEST(ProcessTest, DescriptorStreamWritesIntoTheGivenFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int fd = ::open((dir / "out").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ProcessOptions o = Sh("echo into-file; echo also >&2");
  o.out = Stream::Descriptor(fd);
  o.err = Stream::Descriptor(fd);
  Process p = MustStart(o);
  EXPECT_TRUE(p.Wait().ok());
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the caller's fd stays its own";
  ::close(fd);
  Fd in(::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadAll(in), "into-file\nalso\n");
}

TEST(ProcessTest, ChildHoldsOnlyItsThreeStandardStreams) {
  // A descriptor some library opened without close-on-exec must not reach the child either.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  struct Case {
    Stream in, out, err;
    const char* link0;
    const char* link1;
  };
  StringSink sink;
  const Case kCases[] = {
      {Stream::Null(), Stream::Null(), Stream::Null(), "/dev/null", "/dev/null"},
      {Stream::Piped(), Stream::Piped(), Stream::Piped(), "pipe:", "pipe:"},
      {Stream::Piped(), Stream::Into(&sink), Stream::Into(&sink), "pipe:", "pipe:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.link1);
    ProcessOptions o{{"sleep", "600"}, c.in, c.out, c.err, ""};
    Process p = MustStart(o);
    const std::string fds = "/proc/" + std::to_string(p.pid()) + "/fd";
    // The loader may hold a library open for a moment after the exec; a descriptor leaked
    // into the child stays for good.
    std::set<std::string> names;
    EXPECT_TRUE(WaitUntil(
        [&] {
          names.clear();
          for (const auto& e : std::filesystem::directory_iterator(fds)) {
            names.insert(e.path().filename().string());
          }
          return names == std::set<std::string>{"0", "1", "2"};
        }))
        << ::testing::PrintToString(names);
    EXPECT_THAT(std::filesystem::read_symlink(fds + "/0").string(), HasSubstr(c.link0));
    EXPECT_THAT(std::filesystem::read_symlink(fds + "/1").string(), HasSubstr(c.link1));
    EXPECT_TRUE(p.Signal(SIGKILL).ok());
    EXPECT_EQ(p.Wait().error(), "signal: killed");
  }
  ::close(stray);
}

TEST(ProcessTest, ManyRunsLeakNoDescriptors) {
  StringSink sink;
  const int before = OpenFdCount();
  for (int i = 0; i < 20; ++i) {
    ProcessOptions o = Sh("echo x; cat >/dev/null");
    o.in = Stream::Piped();
    o.out = Stream::Into(&sink);
    o.err = Stream::Piped();
    Process p = MustStart(o);
    ASSERT_TRUE(p.stdin_pipe().Close().ok());
    EXPECT_TRUE(p.Wait().ok());
  }
  EXPECT_EQ(OpenFdCount(), before);
  std::string want;
  for (int i = 0; i < 20; ++i) want += "x\n";
  EXPECT_EQ(sink.text(), want);
}

TEST(ProcessTest, ReapedChildIsNeverSignalled) {
  Process done = MustStart(Sh("exit 0"));
  ASSERT_TRUE(done.Wait().ok());
  // Another child runs while the reaped one is signalled: had the signal gone by number to a
  // reused pid, this one could be hit; it must end by the SIGTERM it is sent later instead.
  Process bystander = MustStart({{"sleep", "600"}, {}, {}, {}, {}});
  for (int sig : {SIGKILL, SIGTERM, 0}) {
    EXPECT_EQ(done.Signal(sig).error(), "os: process already finished");
  }
  EXPECT_TRUE(bystander.Signal(0).ok()) << "still running";
  EXPECT_TRUE(bystander.Signal(SIGTERM).ok());
  EXPECT_EQ(bystander.Wait().error(), "signal: terminated");
}

TEST(ProcessTest, SignalAndWaitOnTwoThreads) {
  for (int round = 0; round < 5; ++round) {
    Process p = MustStart({{"sleep", "600"}, {}, {}, {}, {}});
    Status waited;
    std::thread waiter([&] { waited = p.Wait(); });
    // Signals race the reaping: each one either reaches the live child or is refused; once
    // refused, never accepted again.
    std::vector<Status> results;
    ASSERT_TRUE(p.Signal(SIGTERM).ok());
    bool finished = false;
    ASSERT_TRUE(WaitUntil([&] {
      Status st = p.Signal(0);
      if (st.ok()) {
        EXPECT_FALSE(finished) << "a signal went through after the child was reaped";
        return false;
      }
      EXPECT_EQ(st.error(), "os: process already finished");
      finished = true;
      return true;
    }));
    waiter.join();
    EXPECT_EQ(waited.error(), "signal: terminated");
  }
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  // The station blocks SIGTERM for its shutdown worker and may ignore SIGPIPE; its children
  // must still die of either.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  Process sleeper = MustStart({{"sleep", "600"}, {}, {}, {}, {}});
  Process piper = MustStart(Sh("kill -PIPE $$; exit 3"));
  EXPECT_TRUE(sleeper.Signal(SIGTERM).ok());
  EXPECT_EQ(WaitOrKill(sleeper).error(), "signal: terminated");
  EXPECT_EQ(WaitOrKill(piper).error(), "signal: broken pipe");

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ProcessTest, ChildGetsTheEnvironmentAndTheChosenDirectory) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(::setenv("REVEVAZ_PROCESS_TEST", "from-the-station", 1), 0);
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case kCases[] = {
      {"", std::filesystem::current_path().string()},
      {dir.path(), std::filesystem::canonical(dir.path()).string()},
  };
  for (const Case& c : kCases) {
    StringSink out;
    ProcessOptions o = Sh("echo \"$REVEVAZ_PROCESS_TEST\"; pwd -P");
    o.out = Stream::Into(&out);
    o.dir = c.dir;
    Process p = MustStart(o);
    EXPECT_TRUE(p.Wait().ok());
    EXPECT_EQ(out.text(), "from-the-station\n" + c.want + "\n");
  }
  ::unsetenv("REVEVAZ_PROCESS_TEST");
}

TEST(ProcessTest, DroppingARunningProcessStopsItsCopyingThread) {
  StringSink out;
  pid_t pid = -1;
  {
    // The child keeps its output open until its input ends, which only the drop brings.
    ProcessOptions o = Sh("echo started; read line; echo late");
    o.in = Stream::Piped();
    o.out = Stream::Into(&out);
    Process p = MustStart(o);
    pid = p.pid();
    ASSERT_TRUE(WaitUntil([&] { return out.text() == "started\n"; }));
  }  // must return although the child still runs
  // The child then sees its input end and exits; nobody waits for it but the test.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0);
}

TEST(ProcessTest, SignalNamesAreGos) {
  struct Case {
    int sig;
    const char* name;
  };
  const Case kCases[] = {
      {SIGHUP, "hangup"},          {SIGINT, "interrupt"},           {SIGKILL, "killed"},
      {SIGTERM, "terminated"},     {SIGSEGV, "segmentation fault"}, {SIGPIPE, "broken pipe"},
      {SIGSYS, "bad system call"}, {SIGRTMIN + 1, nullptr},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SignalName(c.sig), c.name ? std::string(c.name) : "signal " + std::to_string(c.sig));
  }
}

}  // namespace
}  // namespace platform
