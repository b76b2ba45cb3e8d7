#include "platform/http/body_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace platform::http::internal {
namespace {

TEST(BodyBudgetTest, ReservationsGrowWithinTheBudgetAndGiveBackWhenGone) {
  BodyBudget budget(100);
  std::optional<BodyReservation> a(budget);
  BodyReservation b(budget);
  EXPECT_TRUE(a->GrowTo(60));
  EXPECT_TRUE(a->GrowTo(20));  // never shrinks
  EXPECT_EQ(a->held(), 60u);
  // A growth that does not fit takes nothing, so the smaller one after it still fits.
  EXPECT_FALSE(b.GrowTo(41));
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(b.GrowTo(40));
  EXPECT_EQ(budget.in_use(), 100u);

  BodyReservation moved(std::move(*a));
  a.reset();
  EXPECT_EQ(budget.in_use(), 100u) << "a moved-from reservation holds nothing";
  { BodyReservation gone = std::move(moved); }
  EXPECT_EQ(budget.in_use(), 40u);
  EXPECT_TRUE(b.GrowTo(100));
}

TEST(BodyBudgetTest, ConcurrentTakersNeverOverdraw) {
  BodyBudget budget(1000);
  std::vector<std::thread> threads;
  std::vector<int> kept(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        if (budget.Take(7)) budget.Give(7);
        if (budget.Take(300)) ++kept[t];  // never given back: three fit, a fourth never
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int total = 0;
  for (int k : kept) total += k;
  EXPECT_EQ(total, 3);
  EXPECT_EQ(budget.in_use(), 900u);
}

}  // namespace
}  // namespace platform::http::internal
