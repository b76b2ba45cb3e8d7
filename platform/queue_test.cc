/*
 * Tests BoundedQueue on one thread and across several: the order items come out, refusal that
 * leaves the item with the caller, waiting on either side, retirement that wakes blocked callers,
 * and many producers feeding one consumer. Threads are joined before their results are checked.
 */
#include "platform/queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(BoundedQueueTest, KeepsOrderAndRefusesWhenFullWithoutTakingTheItem) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  for (int i = 1; i <= 2; ++i) {
    auto item = std::make_unique<int>(i);
    ASSERT_TRUE(q.Offer(item, milliseconds(0)));
    EXPECT_EQ(item, nullptr);  // moved into the queue
  }
  auto extra = std::make_unique<int>(3);
  // Both slots are taken, so the 20 ms wait runs out and extra is never moved from.
  EXPECT_FALSE(q.Offer(extra, milliseconds(20)));
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(*extra, 3);
  EXPECT_EQ(q.size(), 2u);

  EXPECT_EQ(**q.Take(), 1);
  // The Take freed a slot, so even a zero limit finds room.
  EXPECT_TRUE(q.Offer(extra, milliseconds(0)));
  EXPECT_EQ(**q.Take(), 2);
  EXPECT_EQ(**q.TakeFor(milliseconds(0)), 3);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueueTest, TakeForGivesNothingWhenNoItemCame) {
  BoundedQueue<int> q(1);
  EXPECT_FALSE(q.TakeFor(milliseconds(20)).has_value());
}

TEST(BoundedQueueTest, TakeWaitsForTheNextOffer) {
  BoundedQueue<std::string> q(1);
  std::optional<std::string> got;
  std::thread taker([&] { got = q.Take(); });
  std::this_thread::sleep_for(milliseconds(20));  // give the taker time to start waiting
  std::string item = "datagram";
  ASSERT_TRUE(q.Offer(item, hours(1)));
  taker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "datagram");
}

TEST(BoundedQueueTest, OfferWaitsForRoom) {
  BoundedQueue<int> q(1);
  int first = 1, second = 2;
  ASSERT_TRUE(q.Offer(first, milliseconds(0)));
  std::atomic<bool> offered{false};
  std::thread offerer([&] { offered = q.Offer(second, hours(1)); });
  // This Take frees the only slot, which lets the offerer blocked under hours(1) in; the join then
  // waits for it.
  EXPECT_EQ(*q.Take(), 1);
  offerer.join();
  EXPECT_TRUE(offered);
  EXPECT_EQ(*q.Take(), 2);
}

TEST(BoundedQueueTest, RetireWakesBlockedTakersAndOfferers) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  int item = 7;
  ASSERT_TRUE(full.Offer(item, milliseconds(0)));

  // The starting values are the opposite of what the threads should leave, so the checks below see
  // the threads' writes.
  std::optional<int> taken = 99;
  std::atomic<bool> offered{true};
  int blocked_item = 8;
  std::thread taker([&] { taken = empty.Take(); });
  std::thread offerer([&] { offered = full.Offer(blocked_item, hours(1)); });
  // Gives both threads time to block first; a thread that arrives after Retire still sees the
  // retired flag and returns at once.
  std::this_thread::sleep_for(milliseconds(20));
  empty.Retire();
  full.Retire();
  taker.join();
  offerer.join();
  EXPECT_FALSE(taken.has_value());
  EXPECT_FALSE(offered);
  EXPECT_EQ(blocked_item, 8);

  // What was queued before the retirement can still be taken; then takes end at once.
  EXPECT_EQ(full.Take(), 7);
  // full is retired and now empty, so Take returns nothing instead of waiting.
  EXPECT_FALSE(full.Take().has_value());
  int late = 9;
  EXPECT_FALSE(empty.Offer(late, hours(1)));
}

TEST(BoundedQueueTest, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  // Eight slots for 20000 items keep producers blocking often, so offers time out and are retried.
  BoundedQueue<std::pair<int, int>> q(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) {
        std::pair<int, int> item(p, i);
        // A refused offer leaves item unmoved, so the same pair can be offered again.
        while (!q.Offer(item, milliseconds(100))) {
        }
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    std::optional<std::pair<int, int>> item = q.Take();
    ASSERT_TRUE(item.has_value());
    // Each producer offers in order and the queue keeps that order, so producer 2's (2, 5) must
    // follow its (2, 4).
    ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
    ++next[item->first];
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(q.size(), 0u);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
}

}  // namespace
}  // namespace platform
