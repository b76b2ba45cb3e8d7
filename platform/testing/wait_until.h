#ifndef PLATFORM_TESTING_WAIT_UNTIL_H_
#define PLATFORM_TESTING_WAIT_UNTIL_H_

// Polls a condition until it holds or a generous limit passes; the limit only stops a test
// that would otherwise hang, it is never what a test measures.

#include <chrono>
#include <thread>

namespace platform::testing {

inline constexpr std::chrono::seconds kPatience{60};

template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_WAIT_UNTIL_H_
