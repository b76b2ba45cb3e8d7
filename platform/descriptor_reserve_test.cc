/*
 * Checks the reserve under a real, lowered limit: where it starts, that a raised limit counts at
 * the next check, that MoveOutOfReserve moves down or gives up, and that only marked threads are
 * kept out of it.
 */
#include "platform/descriptor_reserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Lowers this process's open-file limit to 64 (16 kept) and takes every number below the
// reserve; restores both when destroyed.
class FullBelowReserve : public ::testing::Test {
 protected:
  // 64 / 4 = 16 kept, so the reserve is 48 through 63.
  static constexpr int kLimit = 64;

  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The kernel hands out the lowest free number, so the loop stops at the first number in the
    // reserve, 48, with 0 to 47 all held.
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      if (InDescriptorReserve(fd)) {
        in_reserve_ = fd;
        break;
      }
      held_.push_back(fd);
    }
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    if (in_reserve_ >= 0) ::close(in_reserve_);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  rlimit saved_{};
  std::vector<int> held_;
  int in_reserve_ = -1;
};

TEST_F(FullBelowReserve, TheReserveIsTheHighestQuarterOfTheLimitNow) {
  EXPECT_EQ(OpenFileLimit(), kLimit);
  EXPECT_EQ(ReservedDescriptors(), 16);
  EXPECT_EQ(in_reserve_, 48);
  // A limit changed meanwhile counts at once.
  rlimit higher = saved_;
  higher.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &higher), 0);
  // At 1024 the reserve is 128 wide and starts at 896, so 48 lies below it.
  EXPECT_FALSE(InDescriptorReserve(in_reserve_));
  EXPECT_EQ(ReservedDescriptors(), 128);
}

TEST_F(FullBelowReserve, MovesDownWhenALowerNumberIsFreeElseGivesUp) {
  const int freed = held_[10];
  ::close(freed);
  held_.erase(held_.begin() + 10);
  EXPECT_EQ(MoveOutOfReserve(in_reserve_), freed);
  EXPECT_EQ(::fcntl(in_reserve_, F_GETFD), -1) << "the original is closed once moved";
  in_reserve_ = freed;
  EXPECT_EQ(::fcntl(freed, F_GETFD), FD_CLOEXEC);

  // With the freed number taken again, this open gets 48 and its duplicate would get 49, also in
  // the reserve.
  const int again = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(InDescriptorReserve(again));
  errno = 0;
  EXPECT_EQ(MoveOutOfReserve(again), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(::fcntl(again, F_GETFD), -1) << "a descriptor given up is closed";
}

TEST_F(FullBelowReserve, OnlyClientThreadsKeepOutOfTheReserve) {
  // -2 tells a thread that never ran apart from the -1 of a descriptor given up.
  int own = -2, client = -2;
  // This unmarked thread opens 49, since 48 is still held, and keeps it.
  std::thread([&] { own = ForClientWork(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }).join();
  EXPECT_TRUE(InDescriptorReserve(own));
  std::thread([&] {
    MarkClientThread();
    client = ForClientWork(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }).join();
  EXPECT_EQ(client, -1);
  if (own >= 0) ::close(own);
}

}  // namespace
}  // namespace platform
