#ifndef PLATFORM_THREAD_OWNED_H_
#define PLATFORM_THREAD_OWNED_H_

// State kept per thread and let go when its thread ends, without a thread_local whose type has
// a destructor. glibc records such a destructor with an allocation when a thread first touches
// the variable, and ends the whole process ("failed to register TLS destructor") when that
// allocation fails, so a new connection's thread would kill the station while memory is short.
// A thread key frees the state instead: making the key allocates nothing, and neither does a
// thread storing its pointer in it (the first keys have room in the thread's own descriptor);
// where it would, the failure is an error the caller sees.
//
// Both types are meant for function-local statics: they are made at first use, whatever other
// files' initialisers do, and are never destroyed (their destructors are trivial, so no exit
// handler is registered for them either).

#include <pthread.h>

#include <memory>
#include <new>
#include <system_error>

namespace platform {

// One pointer per thread, given to `at_exit` when its thread ends while it is not null.
class ThreadKey {
 public:
  explicit ThreadKey(void (*at_exit)(void*)) {
    if (int e = pthread_key_create(&key_, at_exit); e != 0) {
      throw std::system_error(e, std::generic_category(), "thread key");
    }
  }
  ThreadKey(const ThreadKey&) = delete;
  ThreadKey& operator=(const ThreadKey&) = delete;

  void* Get() const { return pthread_getspecific(key_); }
  // False when the thread has no room for the pointer (no memory).
  [[nodiscard]] bool Set(void* p) { return pthread_setspecific(key_, p) == 0; }

 private:
  pthread_key_t key_;
};

// A T per thread, value-initialised at the thread's first Get and deleted when it ends.
template <class T>
class ThreadOwned {
 public:
  ThreadOwned() = default;
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  // The calling thread's T. Throws std::bad_alloc when it cannot be made or kept.
  T& Get() {
    if (void* p = key_.Get()) return *static_cast<T*>(p);
    auto made = std::make_unique<T>();
    if (!key_.Set(made.get())) throw std::bad_alloc();
    return *made.release();
  }

 private:
  static void Delete(void* p) { delete static_cast<T*>(p); }

  ThreadKey key_{&Delete};
};

}  // namespace platform

#endif  // PLATFORM_THREAD_OWNED_H_
