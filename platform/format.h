#ifndef PLATFORM_FORMAT_H_
#define PLATFORM_FORMAT_H_

// printf-style formatting with the verbs the service uses:
//   %s text   %d decimal   %v default rendering   %T type name   %x lower-case hex
//   (of a byte list: two digits per byte)   %q double-quoted, escaped text   %% a percent sign
// with widths, "-" and "0" flags (%08x, %-5s, %5d) and argument indexes (%[2]v).
// Faults never throw; they are written into the result the usual way:
//   bad verb          %!z(int=3)
//   missing argument  %!d(MISSING)
//   bad index         %!d(BADINDEX)
//   no verb           %!(NOVERB)
//   extra arguments   %!(EXTRA int=1, std::string=a)
//
// Arguments: bool, every integer and floating-point type, std::complex<double>, const char*,
// std::string, std::string_view, byte lists (std::vector<uint8_t>, std::span<const uint8_t>),
// pointers (%v/%p as 0x...), and any type with a member `Text()` (errors) or `String()`
// (values that render themselves), whose result is the %v / %s text.

#include <array>
#include <string>
#include <string_view>

#include "platform/format_arg.h"
#include "platform/type_name.h"

namespace platform {

// TypeName<T>() (platform/type_name.h) is the name %T prints for T.

// Thread-safe; the result is one freshly allocated string.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  return format_internal::Format(format, list, /*grouping=*/false);
}

// The "printer" variant: as Sprintf, but %d and %v of integers group digits by three with ","
// (1234 -> 1,234; -1234567 -> -1,234,567).
template <class... Args>
std::string GroupingSprintf(std::string_view format, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  return format_internal::Format(format, list, /*grouping=*/true);
}

}  // namespace platform

#endif  // PLATFORM_FORMAT_H_
