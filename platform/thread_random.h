#ifndef PLATFORM_THREAD_RANDOM_H_
#define PLATFORM_THREAD_RANDOM_H_

// The calling thread's generator of random numbers (not for secrets), seeded from the system
// at the thread's first draw. Its 2.5 kB of state live on the heap: as a thread-local object
// it would sit in the static thread storage that every thread of the process clears as it
// starts, HTTP connection threads included, thousands at once, most of which never draw.
// Owned by its thread.

#include <memory>
#include <random>

namespace platform {

inline std::mt19937_64& ThreadRandom() {
  thread_local std::unique_ptr<std::mt19937_64> gen;
  if (gen == nullptr) gen = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *gen;
}

}  // namespace platform

#endif  // PLATFORM_THREAD_RANDOM_H_
