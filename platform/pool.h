#ifndef PLATFORM_POOL_H_
#define PLATFORM_POOL_H_

// A process-wide pool of reusable objects of one type, for records taken and given back once
// per request. Objects are reused, so their containers keep their storage; the shared list
// keeps at most kKept of them and frees the rest. A burst of thousands of requests at once
// would otherwise leave thousands of objects for good, spread over the heaps of as many
// threads, and their pages could never go back to the system.
// Each thread also keeps the object it gave back last, outside the lock: the thread of a
// connection takes it again for its next request without touching the shared list, and the
// object stays in that core's cache. The shared list sees only what a thread holds beyond that
// one, and the held one when its thread ends. Thread-safe.

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/thread_owned.h"

namespace platform {

template <class T>
class Pool {
 public:
  // What the shared list keeps: enough for the requests that run at once on a busy host.
  static constexpr std::size_t kKept = 64;

  // The one pool of T; never destroyed, so threads ending late can still give back.
  static Pool& Instance() {
    static Pool* const pool = new Pool;
    return *pool;
  }

  // An object given back earlier (reset by whoever gave it back), or a new one.
  T* Take() {
    if (auto* held = static_cast<T*>(held_.Get())) {
      if (held_.Set(nullptr)) return held;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        T* item = free_.back();
        free_.pop_back();
        return item;
      }
    }
    return new T;
  }

  // The most recent one is the one kept, so that a thread takes back what it gave back last.
  void Put(T* item) {
    auto* older = static_cast<T*>(held_.Get());
    if (!held_.Set(item)) {
      PutShared(item);
      return;
    }
    if (older != nullptr) PutShared(older);
  }

 private:
  // The shared list never grows past kKept: giving back, when a thread ends among others,
  // allocates nothing.
  Pool() { free_.reserve(kKept); }

  static void GiveBack(void* item) { Instance().PutShared(static_cast<T*>(item)); }
  void PutShared(T* item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kKept) {
        free_.push_back(item);
        return;
      }
    }
    delete item;
  }

  ThreadKey held_{&GiveBack};  // each thread's own held object
  std::mutex mu_;
  std::vector<T*> free_;  // guarded by mu_
};

}  // namespace platform

#endif  // PLATFORM_POOL_H_
