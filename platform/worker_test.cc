#include "platform/worker.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include "gtest/gtest.h"

namespace platform {
namespace {

using std::chrono::hours;

TEST(WorkerTest, RunsUnderItsNameCutToWhatTheKernelKeeps) {
  struct Case {
    std::string name;
    std::string kept;
  };
  const Case kCases[] = {
      {"cleaner", "cleaner"},
      {"acoustic-archive-filer", "acoustic-archiv"},
  };
  for (const Case& c : kCases) {
    std::string seen;
    {
      Worker w(c.name, [&](std::stop_token) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
      });
    }
    EXPECT_EQ(seen, c.kept);
  }
}

TEST(WorkerTest, StopEndsALongSleepAndTheDestructorJoins) {
  std::atomic<int> sleeps_done{0};
  std::atomic<bool> slept_whole{true};
  {
    Worker w("sleeper", [&](std::stop_token stop) {
      slept_whole = SleepFor(stop, hours(1));
      // Work after the wait: the destructor must wait for it too.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++sleeps_done;
    });
    EXPECT_TRUE(w.joinable());
  }
  EXPECT_EQ(sleeps_done, 1);
  EXPECT_FALSE(slept_whole);
}

TEST(WorkerTest, RequestStopThenJoinEndsTheWorker) {
  std::atomic<bool> ended{false};
  Worker w("periodic", [&](std::stop_token stop) {
    while (SleepFor(stop, hours(1))) {
    }
    ended = true;
  });
  w.RequestStop();
  w.Join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(w.joinable());
}

TEST(WorkerTest, AssigningOverARunningWorkerStopsAndJoinsIt) {
  std::atomic<bool> first_ended{false};
  Worker w("first", [&](std::stop_token stop) {
    SleepFor(stop, hours(1));
    first_ended = true;
  });
  w = Worker("second", [](std::stop_token) {});
  EXPECT_TRUE(first_ended);
}

TEST(SleepForTest, ShortSleepWithoutStopRunsItsWholeTime) {
  std::stop_source source;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(source.get_token(), std::chrono::milliseconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
}

TEST(SleepForTest, AStopRequestedBeforehandReturnsAtOnce) {
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(SleepFor(source.get_token(), hours(1)));
}

}  // namespace
}  // namespace platform
