#ifndef PLATFORM_UNICODE_H_
#define PLATFORM_UNICODE_H_

// Unicode text over UTF-8: decoding, the character classes the service relies on, trimming and
// lower-casing. All functions are pure and thread-safe.
//
// Invalid UTF-8 (stray continuation bytes, truncated or overlong sequences, surrogates, code
// points above U+10FFFF) decodes as U+FFFD, one replacement per offending byte, so every byte
// of the input is accounted for exactly once.

#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character and the number of input bytes it took.
struct DecodedRune {
  char32_t rune;
  int size;  // 1..4; 0 only for empty input
};

// Decodes the first character of s. Empty input gives {U+FFFD, 0}; an invalid sequence gives
// {U+FFFD, 1}.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r; an invalid code point is appended as U+FFFD.
void AppendRune(std::string* out, char32_t r);

// The Unicode White_Space property (tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// Printable: letters, marks, numbers, punctuation and symbols, plus the ASCII space only.
// U+FFFD is printable. Other spaces, controls, format characters, private use and unassigned
// code points are not.
bool IsPrint(char32_t r);

// Graphic: as IsPrint, but every space separator (Zs) counts.
bool IsGraphic(char32_t r);

// s without the Unicode white space at both ends. Bytes that are not valid UTF-8 are kept as
// they are (they are not white space).
std::string TrimSpace(std::string_view s);

// s with every character replaced by its simple lower-case mapping; invalid bytes become
// U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace platform

#endif  // PLATFORM_UNICODE_H_
