#ifndef PLATFORM_STRCONV_H_
#define PLATFORM_STRCONV_H_

// Text-to-value conversions with the syntax and the error texts of Go's strconv package, which
// the framework's argument messages expose to clients verbatim:
//   strconv.ParseInt: parsing "abc": invalid syntax
//   strconv.ParseInt: parsing "9223372036854775808": value out of range
// All functions are pure and thread-safe; none throws or reads the locale.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// A numeric conversion fails with the full Go-style text
// "strconv.<Func>: parsing <Quote(input)>: <reason>", the reason one of "invalid syntax",
// "value out of range", "invalid base <n>" and "invalid bit size <n>".

// Integers. `base` 0 picks the base from the prefix: "0x"/"0X" hexadecimal, "0b"/"0B" binary,
// "0o"/"0O" or a bare leading "0" octal, else decimal; only with base 0 may single
// underscores separate digits (or follow the prefix). Other bases: 2 to 36, no prefix.
// `bit_size` 0 means 64; values outside that many bits are range errors. ParseInt takes an
// optional "+" or "-" sign; ParseUint none. No white space anywhere.
Result<std::int64_t> ParseInt(std::string_view s, int base = 0, int bit_size = 64);
Result<std::uint64_t> ParseUint(std::string_view s, int base = 0, int bit_size = 64);

// Go floating-point literal syntax: decimal with optional exponent, hexadecimal mantissa
// with a mandatory "p" exponent, underscores between digits, "inf"/"infinity"/"nan" in any
// case (a sign only before inf). Correctly rounded to `bit_size` 32 or 64 bits (any other
// size is taken as 64); a result too large is a range error with value ±Inf, one too small
// rounds towards zero without error.
Result<double> ParseFloat(std::string_view s, int bit_size = 64);

// "1", "t", "T", "TRUE", "true", "True" -> true; "0", "f", "F", "FALSE", "false", "False" ->
// false; anything else: "strconv.ParseBool: parsing \"x\": invalid syntax".
Result<bool> ParseBool(std::string_view s);

// A double-quoted Go string literal of `s`: \" and \\ escaped, \a \b \f \n \r \t \v,
// \xNN for other control bytes and for each byte that is not valid UTF-8, \uNNNN or
// \UNNNNNNNN for runes that are not printable (not a letter, mark, number, punctuation or
// symbol, and not U+0020); printable runes, Chinese included, are kept as they are.
std::string Quote(std::string_view s);
// Appends Quote(s) to `out`.
void AppendQuote(std::string& out, std::string_view s);
// Appends the single-quoted Go rune literal of r ('a', '\n', '\u00ad'); a code point that is
// not a valid rune is quoted as U+FFFD.
void AppendQuoteRune(std::string& out, char32_t r);

// Two lowercase hexadecimal digits per byte, high half first: "\x0f\xa0" -> "0fa0".
std::string EncodeHex(std::string_view bytes);
std::string EncodeHex(std::span<const std::uint8_t> bytes);

}  // namespace platform

#endif  // PLATFORM_STRCONV_H_
