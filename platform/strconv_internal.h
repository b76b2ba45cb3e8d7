#ifndef PLATFORM_STRCONV_INTERNAL_H_
#define PLATFORM_STRCONV_INTERNAL_H_

// Shared by the integer and the floating-point parsers.

#include <string_view>

namespace platform::strconv_internal {

inline char AsciiLower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may appear only between digits, or between a base prefix and a digit; they may
// neither start nor end the digits nor follow one another. Checked after the fact so the digit
// loops can simply skip them.
bool UnderscoreOK(std::string_view s);

}  // namespace platform::strconv_internal

#endif  // PLATFORM_STRCONV_INTERNAL_H_
