#ifndef PLATFORM_FORMAT_PRINTER_H_
#define PLATFORM_FORMAT_PRINTER_H_

// The machinery behind Sprintf, shared by the files that render directives (format.cc: the
// directive grammar, texts, bytes and faults; format_number.cc: integers and floats). Not for
// use outside the formatter. A Printer renders one call and is used by one thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/format_arg.h"
#include "platform/unicode.h"

namespace platform::format_internal {

inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
};

// The UTF-8 length of the first character of s (1 for an invalid byte) and the character.
inline std::size_t DecodeRune(std::string_view s, char32_t* r) {
  const platform::DecodedRune d = platform::DecodeRune(s);
  *r = d.rune;
  return static_cast<std::size_t>(d.size);
}

inline void AppendRune(std::string& out, char32_t r) { platform::AppendRune(&out, r); }

class Printer {
 public:
  Printer(std::string_view format, std::span<const Arg> args, bool grouping)
      : format_(format), args_(args), grouping_(grouping) {
    out_.reserve(format.size() + 16 * args.size());
  }

  std::string Run();

 private:
  // Reads "[n]" at pos_, if present.
  void ArgIndex();
  bool ReadNumber(int* n);
  void PrintArg(const Arg& a, char32_t verb);
  void BadVerb(const Arg& a, char32_t verb);
  void AppendVerb(char32_t verb) { AppendRune(out_, verb); }
  void PrintValue(const Arg& a);  // %v with no flags, for EXTRA and bad-verb texts
  void Integer(std::uint64_t magnitude, bool negative, int base, char32_t verb);
  void Float(double v, bool is32, char32_t verb);
  void GroupIntegerDigits(std::size_t digits_start);
  void Text(std::string_view s, char32_t verb, const Arg& a);
  void Bytes(std::string_view s, char32_t verb, const Arg& a);
  // Pads what was appended since start to the width with spaces.
  void Pad(std::size_t start);

  std::string_view format_;
  std::span<const Arg> args_;
  bool grouping_;
  std::string out_;
  std::size_t pos_ = 0;
  std::size_t arg_num_ = 0;
  bool reordered_ = false;
  bool good_arg_num_ = true;
  bool after_index_ = false;
  Directive d_;
};

}  // namespace platform::format_internal

#endif  // PLATFORM_FORMAT_PRINTER_H_
