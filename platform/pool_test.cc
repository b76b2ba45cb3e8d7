#include "platform/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Counts its live instances, so the test sees what the pool frees.
struct Counted {
  Counted() { ++live; }
  ~Counted() { --live; }
  static inline std::atomic<int> live{0};
};

// A burst of requests at once leaves many objects given back; the pool keeps a bounded number
// for reuse and frees the rest, so memory taken by one burst goes back when it ends. Reuse
// still works: a thread takes back what it gave back last.
TEST(PoolTest, KeepsABoundedNumberAfterABurst) {
  Pool<Counted>& pool = Pool<Counted>::Instance();
  constexpr int kBurst = 1000;
  std::vector<Counted*> taken;
  for (int i = 0; i < kBurst; ++i) taken.push_back(pool.Take());
  ASSERT_EQ(Counted::live, kBurst);
  // Given back from threads of their own, as connection threads do, which then end.
  std::vector<std::thread> threads;
  for (Counted* c : taken) threads.emplace_back([&pool, c] { pool.Put(c); });
  for (std::thread& t : threads) t.join();
  EXPECT_LE(Counted::live, Pool<Counted>::kKept);
  EXPECT_GT(Counted::live, 0);

  Counted* again = pool.Take();
  pool.Put(again);
  EXPECT_EQ(pool.Take(), again);
  pool.Put(again);
}

}  // namespace
}  // namespace platform
