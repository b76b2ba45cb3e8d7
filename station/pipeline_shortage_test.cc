// A start of the camera pipeline while memory runs out, at each of its allocations in turn, with
// stand-ins for both programs that keep running. Whatever the failed start had launched is
// killed before it returns and reaped (by the start, or by the watchers that had taken it over),
// the failure is a shortage (so the supervisor retries it), and the next start works. This
// binary replaces operator new (platform/testing/failing_new.cc); each trial runs in a child
// process, whose own children are the programs it launched.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/failing_allocations.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_until.h"
#include "station/config.h"
#include "station/pipeline.h"
#include "station/test_util.h"
#include "zelk/base.h"
#include "zelk/test_util.h"

namespace station {
namespace {

using platform::testing::FailingAllocations;

// Whether this process has no child at all, running or waiting to be reaped.
bool NoChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

bool Gone(pid_t pid) { return pid == 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }
bool Running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Ends the run that `p` started last, as its clean-up would, and waits until its watchers have
// reaped both programs.
bool StopRun(Pipeline& p) {
  for (const std::shared_ptr<platform::Process>& process : {p.pproc.load(), p.fproc.load()}) {
    (void)process->Signal(SIGKILL);
  }
  return platform::testing::WaitUntil(NoChildren);
}

// A start that works: both programs run until they are stopped, and nothing else is left.
bool StartsAndStops(Pipeline& p) {
  const trisk::Error err = p.Start(std::make_shared<BreakdownQueue>(3));
  return !err && Running(p.ppid.load()) && Running(p.fpid.load()) && StopRun(p);
}

std::string work_dir;  // the VOD directory of every trial's pipeline

int Trial(long k, bool lasting) {
  Pipeline p;
  p.Port = 12345;
  p.WorkDir = work_dir;
  auto queue = std::make_shared<BreakdownQueue>(3);
  FailingAllocations::Arm(k, lasting);
  trisk::Error err;
  bool raised = false;  // the start let a failure out instead of returning it
  try {
    err = p.Start(queue);
  } catch (...) {
    raised = true;
  }
  const bool reached = FailingAllocations::Disarm();
  if (raised) return FailingAllocations::kWrongFailure;
  if (!err) {
    // The failed allocation did without: the run is whole.
    if (!Running(p.ppid.load()) || !Running(p.fpid.load()) || !StopRun(p)) {
      return FailingAllocations::kStillBroken;
    }
  } else {
    if (err.Errnum() != ENOMEM) return FailingAllocations::kWrongFailure;
    // Killed and reaped, not only killed: by the start before it returned, or by the watchers
    // that had already taken a program over. A program left behind would hold the forwarder's
    // port against every later start.
    if (!platform::testing::WaitUntil(
            [&] { return Gone(p.ppid.load()) && Gone(p.fpid.load()) && NoChildren(); })) {
      return FailingAllocations::kStillBroken;
    }
  }
  if (!reached) return FailingAllocations::kNotReached;
  return StartsAndStops(p) ? FailingAllocations::kRecovered : FailingAllocations::kStillBroken;
}

TEST(PipelineShortageTest, AStartThatRunsOutOfMemoryLeavesNothingAndTheNextStartWorks) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  work_dir = tmp.path();
  const testing::StandInPath path(tmp.path());
  // Takes the entries in place of log files; a trial's entries go with its process.
  const zelk::testing::CaptureHandler capture;
  logInfo = zelk::NewLogger();
  {
    Pipeline p;
    p.Port = 12345;
    p.WorkDir = work_dir;
    ASSERT_TRUE(StartsAndStops(p));
  }
  EXPECT_EQ(FailingAllocations::RunTrials(Trial), "");
}

}  // namespace
}  // namespace station
