// Chaos: the pipeline's processes are killed at random, run after run. Every kill must end in
// one breakdown and a new run after the back-off, with no zombie left and no thread or
// descriptor of the station growing from run to run.
//
// The stand-in forwarder writes without end and the stand-in encoder never reads, so when a
// process is killed the copy worker is always stuck writing into a full pipe: the death of
// the encoder (by the kill, or by the clean-up after the forwarder's) fails that write, which
// is the breakdown. A kill by itself never counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/pipeline_harness.h"

namespace revevaz_test {
namespace {

using ::testing::UnorderedElementsAre;

enum class Target { kForwarder, kEncoder, kBoth };

const char* Name(Target t) {
  switch (t) {
    case Target::kForwarder:
      return "forwarder";
    case Target::kEncoder:
      return "encoder";
    case Target::kBoth:
      return "both";
  }
  return "";
}

TEST(PipelineChaosTest, KilledProcessesAreReplacedWithBackOffAndNothingLeaks) {
  PipelineStation st({.python_plan = {"stream"}, .ffmpeg_plan = {"stall"}});
  ASSERT_TRUE(st.Start());

  // Each kind at least once, the rest drawn at random; five kills take the back-off to 17 s.
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Target> kills = {Target::kForwarder, Target::kEncoder, Target::kBoth};
  std::uniform_int_distribution<int> any(0, 2);
  for (int i = 0; i < 2; ++i) kills.push_back(static_cast<Target>(any(rng)));
  std::shuffle(kills.begin(), kills.end(), rng);

  int first_threads = -1, first_fds = -1;
  for (int run = 0; run < static_cast<int>(kills.size()); ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + ", killing " + Name(kills[run]));
    const nlohmann::json py = st.WaitForEvent("python3", "start", run);
    const nlohmann::json ff = st.WaitForEvent("ffmpeg", "start", run);
    ASSERT_FALSE(py.is_null() || ff.is_null()) << st.LogText("log");
    ASSERT_FALSE(st.WaitForEvent("python3", "full", run).is_null());
    ASSERT_FALSE(st.WaitForEvent("ffmpeg", "full", run).is_null());
    const pid_t ppid = py["pid"], fpid = ff["pid"];

    // Only this run's processes: the earlier ones were reaped.
    EXPECT_THAT(st.Children(), UnorderedElementsAre(ppid, fpid));
    const int threads = st.SteadyThreads(), fds = st.SteadyFds();
    if (run == 0) {
      first_threads = threads;
      first_fds = fds;
    } else {
      EXPECT_LE(threads, first_threads);
      EXPECT_LE(fds, first_fds);
    }

    if (kills[run] != Target::kEncoder) kill(ppid, SIGKILL);
    if (kills[run] != Target::kForwarder) kill(fpid, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return st.Count("pipeline break down", true) > run; },
                          std::chrono::seconds(60)))
        << st.LogText("log");
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(ppid) && ProcessGone(fpid); }))
        << "left as zombies or running";
  }
  ASSERT_FALSE(st.WaitForEvent("python3", "start", static_cast<int>(kills.size())).is_null());

  // The waits between a breakdown and the next start: 2, 3, 5, 9, 17 s.
  const int waits[] = {2, 3, 5, 9, 17, 33};
  std::vector<LogEntry> breakdowns, starts;
  for (const LogEntry& e : st.Entries()) {
    if (e.message.starts_with("pipeline break down")) breakdowns.push_back(e);
    if (e.message == "starting pipeline...") starts.push_back(e);
  }
  ASSERT_EQ(breakdowns.size(), kills.size()) << st.LogText("log");
  ASSERT_GE(starts.size(), kills.size() + 1);
  for (std::size_t i = 0; i < kills.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(breakdowns[i].message, "pipeline break down, err=write: broken pipe");
    const long long ms = starts[i + 1].ms - breakdowns[i].ms;
    EXPECT_GE(ms, waits[i] * 1000);
    EXPECT_LT(ms, waits[i + 1] * 1000);
  }
}

}  // namespace
}  // namespace revevaz_test
