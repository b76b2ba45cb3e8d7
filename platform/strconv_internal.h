#ifndef PLATFORM_STRCONV_INTERNAL_H_
#define PLATFORM_STRCONV_INTERNAL_H_

// Shared by the integer and the floating-point parsers.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::strconv_internal {

// Why a numeric conversion failed.
enum class NumErrorKind { kNone, kSyntax, kRange, kBase, kBitSize };

// A conversion's outcome as the parsers work with it: the error text (empty on success), why it
// failed, and the value (on a range error the clamped value, which the integer parser uses).
template <class T>
struct NumResult {
  T value{};
  std::string error;
  NumErrorKind kind = NumErrorKind::kNone;
  bool ok() const { return error.empty(); }
};

// The form callers get.
template <class T>
Result<T> ToResult(NumResult<T> r) {
  if (!r.ok()) return platform::Fail(std::move(r.error));
  return r.value;
}

inline char AsciiLower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may appear only between digits, or between a base prefix and a digit; they may
// neither start nor end the digits nor follow one another. Checked after the fact so the digit
// loops can simply skip them.
bool UnderscoreOK(std::string_view s);

}  // namespace platform::strconv_internal

#endif  // PLATFORM_STRCONV_INTERNAL_H_
