#ifndef PLATFORM_QUEUE_H_
#define PLATFORM_QUEUE_H_

// A bounded first-in-first-out queue for handing records between workers: offer with a time
// limit, take (waiting as long as it takes, or with a limit), and retire. A retired queue
// refuses every offer at once and answers takes with nothing once it is empty, so a worker
// of an earlier run never blocks on a queue nobody reads any more. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Queues item when there is room within limit (zero: only when there is room now). On
  // false the item is left with the caller (not moved from).
  template <class Rep, class Period>
  bool Offer(T& item, std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_full_.wait_for(lock, limit,
                            [&] { return retired_ || items_.size() < capacity_; }) ||
        retired_) {
      return false;
    }
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // The next item, waiting as long as none is there; nothing once retired and empty.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return retired_ || !items_.empty(); });
    return PopLocked(lock);
  }

  // The next item, or nothing when none came within limit.
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait_for(lock, limit, [&] { return retired_ || !items_.empty(); });
    return PopLocked(lock);
  }

  void Retire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      retired_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mu_
  bool retired_ = false;  // guarded by mu_
};

}  // namespace platform

#endif  // PLATFORM_QUEUE_H_
