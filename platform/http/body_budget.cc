#include "platform/http/body_budget.h"

#include <cstddef>

#include "platform/http/request_parse.h"

namespace platform::http::internal {

bool BodyBudget::Take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

bool BodyReservation::GrowTo(std::size_t n) {
  if (n <= held_) return true;
  if (!budget_->Take(n - held_)) return false;
  held_ = n;
  return true;
}

BodyBudget& ProcessBodyBudget() {
  // Never destroyed: connection threads may still give bytes back while the process exits.
  static BodyBudget* budget = new BodyBudget(kBodyBudget);
  return *budget;
}

BodyBudget& ProcessHeadBudget() {
  static BodyBudget* budget = new BodyBudget(kHeadBudget);  // never destroyed, as above
  return *budget;
}

}  // namespace platform::http::internal
