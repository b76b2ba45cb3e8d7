#ifndef PLATFORM_TESTING_CAPTURERS_H_
#define PLATFORM_TESTING_CAPTURERS_H_

// Many functions that capture the call stack, each at a code address of its own: more than
// Symbolize keeps. They live in a small unit of their own, so symbolising one reads little.

#include <cstddef>
#include <string>

#include "platform/stacktrace.h"

namespace capturers {

inline constexpr std::size_t kCapturers = platform::kSymbolizeCacheAddresses + 100;

// The stack as captured by the n-th function (n < kCapturers): its first frame is that
// function's, named CapturerName(n).
platform::StackTrace CaptureAt(std::size_t n);
std::string CapturerName(std::size_t n);

}  // namespace capturers

#endif  // PLATFORM_TESTING_CAPTURERS_H_
