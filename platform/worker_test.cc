#include "platform/worker.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "platform/testing/wait_until.h"
#include "platform/testing/without_tasks.h"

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

TEST(WorkerTest, StartAndStartDetachedFailWhenNoThreadCanBeMade) {
  // Each case exits 0 when the thread could not be made, and says so in the system's words.
  const struct {
    const char* name;
    int (*body)();
  } kCases[] = {
      {"Start",
       [] {
         Result<Worker> w = Worker::Start("none", [](std::stop_token) {});
         return !w.ok() && w.error() == "resource temporarily unavailable" ? 0 : 1;
       }},
      {"StartDetached",
       [] {
         Status st = StartDetached([] {});
         return !st.ok() && st.error() == "resource temporarily unavailable" ? 0 : 1;
       }},
  };
  for (const auto& c : kCases) EXPECT_EQ(testing::WithoutTasks(c.body), 0) << c.name;
}

TEST(WorkerTest, StartAndStartDetachedRunTheirFunction) {
  std::atomic<bool> ran{false};
  {
    Result<Worker> w = Worker::Start("started", [&](std::stop_token) { ran = true; });
    ASSERT_TRUE(w.ok()) << w.error();
  }
  EXPECT_TRUE(ran);
  std::atomic<bool> detached_ran{false};
  ASSERT_TRUE(StartDetached([&] { detached_ran = true; }).ok());
  EXPECT_TRUE(testing::WaitUntil([&] { return detached_ran.load(); }));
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
