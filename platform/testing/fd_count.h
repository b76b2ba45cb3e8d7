#ifndef PLATFORM_TESTING_FD_COUNT_H_
#define PLATFORM_TESTING_FD_COUNT_H_

// The number of descriptors this process has open, read from /proc/self/fd, for tests that
// check nothing leaks. Other threads of the test binary must not open files meanwhile.

#include <filesystem>
#include <system_error>

namespace platform::testing {

inline int OpenFdCount() {
  std::error_code ec;
  int n = 0;
  // The directory iterator holds one descriptor of its own while it runs; it is not counted
  // differently before and after, so the difference stays exact.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_FD_COUNT_H_
