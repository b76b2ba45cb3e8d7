/*
 * Formats and parses text in the manner of Go's strconv: quoting with escapes, integer and boolean
 * parsing with Go-style error texts, and lowercase hex encoding. ParseInt strips a sign and hands
 * the digits to ParseUintAs, the unsigned core, which reports through NumResult; ParseUint and
 * ParseInt turn that into a Result with ToResult. Error texts quote the whole input with
 * AppendQuote, so parsing and quoting share AppendEscapedRune and AppendHex. Digit loops skip
 * underscores, and UnderscoreOK checks their placement afterwards.
 */
#include "platform/strconv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "platform/strconv_internal.h"
#include "platform/unicode.h"

namespace platform {
namespace {

using strconv_internal::NumErrorKind;
using strconv_internal::NumResult;
using strconv_internal::UnderscoreOK;

constexpr char kLowerHex[] = "0123456789abcdef";

// Setting bit 0x20 maps only 'A'-'Z' onto 'a'-'z' and leaves digits and lowercase letters as they
// are; other bytes may change, but callers only compare the result with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Writes exactly `digits` nibbles, most significant first, dropping any higher bits: v=0x7F with
// digits=4 runs shifts 12, 8, 4, 0 and gives "007f".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view bytes, char quote) {
  // The quote and the backslash are checked before IsPrint so that they are escaped although
  // printable.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    // A printable rune is copied as its original bytes, not re-encoded.
    out.append(bytes);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

const char* Reason(NumErrorKind kind) {
  switch (kind) {
    case NumErrorKind::kSyntax:
      return "invalid syntax";
    case NumErrorKind::kRange:
      return "value out of range";
    // kBase and kBitSize get an empty reason here; their failures go through NumFailText with
    // their own text instead.
    default:
      return "";
  }
}

// Go's NumError text; the input is only quoted on this failure path.
std::string NumErrorText(std::string_view func, std::string_view input, std::string_view reason) {
  std::string out = "strconv.";
  out.append(func);
  out += ": parsing ";
  AppendQuote(out, input);
  out += ": ";
  out.append(reason);
  return out;
}

template <class T>
NumResult<T> NumFail(std::string_view func, std::string_view input, NumErrorKind kind,
                     T value = T{}) {
  // `value` lets a range failure carry the bound it hit rather than zero.
  NumResult<T> r;
  r.value = value;
  r.kind = kind;
  r.error = NumErrorText(func, input, Reason(kind));
  return r;
}

template <class T>
NumResult<T> NumFailText(std::string_view func, std::string_view input, NumErrorKind kind,
                         std::string reason) {
  NumResult<T> r;
  r.kind = kind;
  r.error = NumErrorText(func, input, reason);
  return r;
}

// The unsigned core shared by ParseUint and ParseInt; `func` and `input` name the caller's
// view for the error text.
NumResult<std::uint64_t> ParseUintAs(std::string_view func, std::string_view input,
                                     std::string_view s, int base, int bit_size) {
  if (s.empty()) return NumFail<std::uint64_t>(func, input, NumErrorKind::kSyntax);
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  // Base 0 takes the base from a prefix: "0x1f" parses "1f" in base 16, "0755" parses "755" in
  // base 8. "0" alone leaves no digits and yields 0; "0x" is too short for the hex branch, so "x"
  // is parsed in base 8 and fails as syntax.
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return NumFailText<std::uint64_t>(func, input, NumErrorKind::kBase,
                                      "invalid base " + std::to_string(base));
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return NumFailText<std::uint64_t>(func, input, NumErrorKind::kBitSize,
                                      "invalid bit size " + std::to_string(bit_size));
  }
  const std::uint64_t ubase = static_cast<std::uint64_t>(base);
  // Once n reaches cutoff, n * base would overflow 64 bits; in base 10 cutoff is
  // 1844674407370955162.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / ubase + 1;
  // With bit_size 8, max_val is 255: "256" reaches n=25, then 25*10+6=256 exceeds it and the range
  // failure returns 255.
  const std::uint64_t max_val = bit_size == 64 ? std::numeric_limits<std::uint64_t>::max()
                                               : (std::uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    // Underscores are only taken as separators when the base came from the input; with an explicit
    // base they fall through and fail as syntax.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumFail<std::uint64_t>(func, input, NumErrorKind::kSyntax);
    }
    if (d >= static_cast<unsigned>(base)) {
      return NumFail<std::uint64_t>(func, input, NumErrorKind::kSyntax);
    }
    // Overflow is reported at once, before the rest is looked at, as Go does.
    if (n >= cutoff) return NumFail(func, input, NumErrorKind::kRange, max_val);
    n *= ubase;
    const std::uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) return NumFail(func, input, NumErrorKind::kRange, max_val);
    n = n1;
  }
  // The check runs on s0, which still holds the prefix, so "0x_1f" is accepted while "1__0" and
  // "1_" are not.
  if (underscores && !UnderscoreOK(s0)) {
    return NumFail<std::uint64_t>(func, input, NumErrorKind::kSyntax);
  }
  NumResult<std::uint64_t> r;
  r.value = n;
  return r;
}

}  // namespace

namespace strconv_internal {

// Underscores may appear only between digits, or between a base prefix and a digit; they may
// neither start nor end the digits nor follow one another. Checked after the fact so the digit
// loops can simply skip them.
bool UnderscoreOK(std::string_view s) {
  // Traces: "1_000" ends in state '0' and passes; "_1" fails at once because the start state is
  // not '0'.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // Only after a 0x prefix do a-f count as digits, so "0x_a" passes but "0b_a" does not.
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace strconv_internal

void AppendQuote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (!s.empty()) {
    // Go reports each byte of a bad sequence on its own; a real U+FFFD takes three bytes.
    const DecodedRune rune = DecodeRune(s);
    // A one-byte replacement marks an invalid byte, which is written as its own value: byte 0xFF
    // gives "\xff".
    if (rune.rune == kReplacementChar && rune.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, rune.rune, s.substr(0, rune.size), '"');
    }
    s.remove_prefix(rune.size);
  }
  out += '"';
}

void AppendQuoteRune(std::string& out, char32_t r) {
  // Values past U+10FFFF and surrogates cannot be encoded, so they are quoted as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  std::string bytes;
  AppendRune(&bytes, r);
  out += '\'';
  AppendEscapedRune(out, r, bytes, '\'');
  out += '\'';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

Result<std::uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  return strconv_internal::ToResult(ParseUintAs("ParseUint", s, s, base, bit_size));
}

namespace {

NumResult<std::int64_t> ParseIntAs(std::string_view s, int base, int bit_size) {
  constexpr std::string_view kFunc = "ParseInt";
  if (s.empty()) return NumFail<std::int64_t>(kFunc, s, NumErrorKind::kSyntax);
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  NumResult<std::uint64_t> u = ParseUintAs(kFunc, s, digits, base, bit_size);
  // Range failures fall through so the signed bounds below decide the result and its clamped
  // value; other failures, including a bad bit size, return before the shift at the next lines.
  if (!u.ok() && u.kind != NumErrorKind::kRange) {
    NumResult<std::int64_t> r;
    r.kind = u.kind;
    r.error = std::move(u.error);
    return r;
  }
  if (bit_size == 0) bit_size = 64;
  // cutoff is 2^(bit_size-1): with bit_size 8, "127" passes, "128" fails returning 127, "-128"
  // passes, and "-300" (clamped to 255 by the core) fails returning -128.
  const std::uint64_t cutoff = std::uint64_t{1} << (bit_size - 1);
  if (!neg && u.value >= cutoff) {
    return NumFail(kFunc, s, NumErrorKind::kRange, static_cast<std::int64_t>(cutoff - 1));
  }
  if (neg && u.value > cutoff) {
    return NumFail(kFunc, s, NumErrorKind::kRange, static_cast<std::int64_t>(0 - cutoff));
  }
  NumResult<std::int64_t> r;
  // Negation is done in unsigned arithmetic, so u.value of 2^63 yields the int64 minimum without
  // signed overflow.
  r.value = neg ? static_cast<std::int64_t>(0 - u.value) : static_cast<std::int64_t>(u.value);
  return r;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return strconv_internal::ToResult(ParseIntAs(s, base, bit_size));
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count; "yes" or "tRUE" fail as invalid syntax.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(NumErrorText("ParseBool", s, "invalid syntax"));
}

std::string EncodeHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High nibble first: byte 0xA5 gives "a5", so the output is always twice the input length.
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 15]);
  }
  return out;
}

std::string EncodeHex(std::span<const std::uint8_t> bytes) {
  // Reads the same bytes as chars and defers to the string_view overload.
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace platform
