#include "platform/proctable.h"

#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/testing/wait_until.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (GCC ships no header for its interface).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace platform {
namespace {

using testing::WaitUntil;

// A sleeping child with an argument no other process has, to find it by.
struct Marked {
  std::vector<std::string> argv;
  Process process;
};

Marked StartMarked() {
  std::random_device rd;
  Marked m;
  m.argv = {"sleep", "600", "0.00" + std::to_string(rd() % 1000000)};
  Result<Process> p = Process::Start({m.argv, {}, {}, {}, {}});
  EXPECT_TRUE(p.ok()) << p.error();
  if (p.ok()) m.process = std::move(*p);
  return m;
}

const ProcEntry* Find(const std::vector<ProcEntry>& table, pid_t pid) {
  for (const ProcEntry& e : table) {
    if (e.pid == pid) return &e;
  }
  return nullptr;
}

// Bytes the program holds from the allocator now (the sanitizer's allocator keeps its own count).
long long HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

// The entry of a child, once the table shows it after its exec.
ProcEntry EntryOf(const Marked& m) {
  ProcEntry found;
  EXPECT_TRUE(WaitUntil([&] {
    Result<std::vector<ProcEntry>> table = ListProcesses();
    if (!table.ok()) return false;
    const ProcEntry* e = Find(*table, m.process.pid());
    if (e == nullptr || e->cmdline != m.argv) return false;
    found = *e;
    return true;
  }));
  return found;
}

TEST(ProcTableTest, ListsALiveChildWithItsNameAndExactCommandLine) {
  Marked m = StartMarked();
  ProcEntry e = EntryOf(m);
  EXPECT_EQ(e.pid, m.process.pid());
  EXPECT_EQ(e.name, "sleep");
  EXPECT_EQ(e.cmdline, m.argv);
  EXPECT_GT(e.start_time, 0u);

  Result<std::vector<ProcEntry>> table = ListProcesses();
  ASSERT_TRUE(table.ok()) << table.error();
  const ProcEntry* self = Find(*table, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_FALSE(self->cmdline.empty());
  for (const ProcEntry& p : *table) {
    EXPECT_GT(p.pid, 0);
    EXPECT_FALSE(p.name.empty()) << p.pid;
  }
  EXPECT_TRUE(m.process.Signal(SIGKILL).ok());
  EXPECT_EQ(m.process.Wait().error(), "signal: killed");
}

TEST(ProcTableTest, ProcessesEndingDuringTheScanAreSkipped) {
  // Children come and go as fast as they can while the table is read again and again.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      Result<Process> p = Process::Start({{"true"}, {}, {}, {}, {}});
      if (p.ok()) (void)p->Wait();
    }
  });
  Marked m = StartMarked();
  const ProcEntry live = EntryOf(m);
  for (int i = 0; i < 50; ++i) {
    Result<std::vector<ProcEntry>> table = ListProcesses();
    ASSERT_TRUE(table.ok()) << table.error();
    const ProcEntry* e = Find(*table, live.pid);
    ASSERT_NE(e, nullptr) << "a live process must be listed on every pass";
    EXPECT_EQ(e->cmdline, m.argv);
  }
  stop = true;
  churn.join();

  // Gone and reaped: no longer listed.
  ASSERT_TRUE(m.process.Signal(SIGKILL).ok());
  EXPECT_EQ(m.process.Wait().error(), "signal: killed");
  Result<std::vector<ProcEntry>> table = ListProcesses();
  ASSERT_TRUE(table.ok()) << table.error();
  const ProcEntry* e = Find(*table, live.pid);
  EXPECT_TRUE(e == nullptr || e->start_time != live.start_time);
}

TEST(ProcTableTest, SignalProcessChecksIdentityFirst) {
  Marked m = StartMarked();
  const ProcEntry live = EntryOf(m);

  // Same pid, another start time: taken for another process, so nothing is sent.
  ProcEntry impostor = live;
  impostor.start_time += 1;
  EXPECT_EQ(SignalProcess(impostor, SIGKILL).error(), "os: process already finished");
  EXPECT_TRUE(m.process.Signal(0).ok()) << "the child must have survived";

  EXPECT_TRUE(SignalProcess(live, SIGTERM).ok());
  EXPECT_EQ(m.process.Wait().error(), "signal: terminated") << "the SIGKILL was never sent";
  EXPECT_EQ(SignalProcess(live, SIGKILL).error(), "os: process already finished");
}

// The station reads the table from a new thread for each request. libproc2 keeps its read
// buffers per thread (a few hundred kB of heap) and never frees them when a thread ends: reads
// from short-lived threads must leave nothing behind all the same.
TEST(ProcTableTest, ReadsFromShortLivedThreadsLeaveNoHeapBehind) {
  // As the station does before it serves; a second start is no new thread.
  ASSERT_TRUE(StartProcessTable().ok());
  ASSERT_TRUE(StartProcessTable().ok());
  Marked m = StartMarked();
  const ProcEntry live = EntryOf(m);
  auto from_new_thread = [&] {
    std::thread([&] {
      Result<std::vector<ProcEntry>> table = ListProcesses();
      ASSERT_TRUE(table.ok()) << table.error();
      EXPECT_NE(Find(*table, live.pid), nullptr);
      EXPECT_TRUE(SignalProcess(live, 0).ok());
    }).join();
  };
  for (int i = 0; i < 5; ++i) from_new_thread();
  const long long before = HeapInUse();
  constexpr int kThreads = 50;
  for (int i = 0; i < kThreads; ++i) from_new_thread();
  const long long grown = HeapInUse() - before;
  EXPECT_LT(grown, 1 << 20) << (grown / kThreads) << " bytes per thread";

  EXPECT_TRUE(m.process.Signal(SIGKILL).ok());
  EXPECT_EQ(m.process.Wait().error(), "signal: killed");
}

TEST(ProcTableTest, StartTimeTellsARunningProcessFromAnEndedOne) {
  Marked m = StartMarked();
  const ProcEntry live = EntryOf(m);
  Result<std::uint64_t> start = ProcessStartTime(live.pid);
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(*start, live.start_time);
  EXPECT_TRUE(ProcessStartTime(SelfPid()).ok());

  ASSERT_TRUE(m.process.Signal(SIGKILL).ok());
  (void)m.process.Wait();
  start = ProcessStartTime(live.pid);
  // The pid may already run another process, with another start time.
  if (!start.ok()) {
    EXPECT_EQ(start.error(), "os: process already finished");
    EXPECT_EQ(start.errnum(), ESRCH);
  } else {
    EXPECT_NE(*start, live.start_time);
  }
}

}  // namespace
}  // namespace platform
