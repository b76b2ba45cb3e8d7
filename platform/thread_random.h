#ifndef PLATFORM_THREAD_RANDOM_H_
#define PLATFORM_THREAD_RANDOM_H_

// The calling thread's generator of random numbers (not for secrets), seeded from the system
// at the thread's first draw. Its 2.5 kB of state live on the heap: as a thread-local object
// it would sit in the static thread storage that every thread of the process clears as it
// starts, HTTP connection threads included, thousands at once, most of which never draw.
// Owned by its thread, and let go under a thread key (platform/thread_owned.h explains why not
// a thread_local with a destructor). Throws std::bad_alloc when the first draw finds no memory.

#include <random>

#include "platform/thread_owned.h"

namespace platform {

struct SeededRandom {
  std::mt19937_64 gen{std::random_device{}()};
};

inline std::mt19937_64& ThreadRandom() {
  static ThreadOwned<SeededRandom> generators;
  return generators.Get().gen;
}

}  // namespace platform

#endif  // PLATFORM_THREAD_RANDOM_H_
