#ifndef PLATFORM_PARSE_RESULT_H_
#define PLATFORM_PARSE_RESULT_H_

// The value-or-error form shared by the parsers of outside input (strconv, url, ipnet, form).

#include <string>
#include <utility>

namespace platform {

// A parsed value and, on failure, the error text. `value` is meaningful only when ok(),
// except where a parser says otherwise (ParseInt keeps the clamped value of a range error).
// A plain value type; not thread-safe.
template <class T>
struct ParseResult {
  T value{};
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }

  static ParseResult Ok(T v) { return ParseResult{std::move(v), {}}; }
  static ParseResult Fail(std::string e, T v = T{}) {
    return ParseResult{std::move(v), std::move(e)};
  }
};

}  // namespace platform

#endif  // PLATFORM_PARSE_RESULT_H_
