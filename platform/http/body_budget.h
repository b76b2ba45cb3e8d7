#ifndef PLATFORM_HTTP_BODY_BUDGET_H_
#define PLATFORM_HTTP_BODY_BUDGET_H_

// The memory that request bodies may hold across all connections at once. Each connection
// reads a body into memory before its handler runs; without a common bound, a hundred
// clients sending large bodies together could take all the memory there is. A body takes
// its bytes from the budget before it is read (or, for a chunked body, before it grows) and
// gives them back when its request ends; a body the budget cannot hold is refused (503) and
// the others go on. Request heads have a budget of their own of the same kind: the bytes a
// connection holds while its head has not ended, beyond an allowance each connection has to
// itself, are taken from it and given back once the head is read (beyond it, 431). Internal to
// platform/http.

#include <atomic>
#include <cstddef>
#include <utility>

namespace platform::http::internal {

// Thread-safe: bytes are taken and given back with atomic operations only.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes; false (and nothing taken) when fewer than `n` are left.
  bool Take(std::size_t n);
  void Give(std::size_t n);
  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};  // atomic: taken by every connection thread
};

// The bytes one request holds of a budget; gives them back when destroyed. Move-only; used by
// one connection thread.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(&budget) {}
  BodyReservation(BodyReservation&& other) noexcept
      : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  BodyReservation& operator=(BodyReservation&&) = delete;
  ~BodyReservation() { budget_->Give(held_); }

  // Makes the reservation at least `n` bytes; false when the budget cannot cover the growth.
  bool GrowTo(std::size_t n);
  std::size_t held() const { return held_; }

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

// The budgets every server of the process shares: for request bodies, and for unfinished
// request heads.
BodyBudget& ProcessBodyBudget();
BodyBudget& ProcessHeadBudget();

}  // namespace platform::http::internal

#endif  // PLATFORM_HTTP_BODY_BUDGET_H_
