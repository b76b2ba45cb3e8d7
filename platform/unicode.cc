/*
 * Decodes and encodes UTF-8 by hand and asks ICU only for character properties and case mapping.
 * DecodeRune is the shared primitive: TrimSpace runs it from both ends of the input and ToLower
 * runs it forward, while AppendRune writes characters back. Invalid non-empty input advances by
 * one byte as U+FFFD, so callers can step through any byte string.
 */
#include "platform/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace platform {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int size;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms,
  // and lead bytes from 0xF5 up would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // A truncated sequence consumes only its lead byte, so the bytes after it are decoded again on
  // the next call.
  if (static_cast<int>(s.size()) < size) return {kReplacementChar, 1};
  for (int i = 1; i < size; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    // A missing continuation rejects only the lead byte; the offending byte is then decoded on its
    // own.
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    // Each continuation byte adds six payload bits: for C3 A9, r starts as 0x03 and becomes 0x03
    // << 6 | 0x29 = 0xE9, which is not below min 0x80.
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past the last plane are not characters.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacementChar, 1};
  return {r, size};
}

void AppendRune(std::string* out, char32_t r) {
  // Surrogates and values past U+10FFFF are swapped for U+FFFD first, so the output is always
  // valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    // The largest value, 0x10FFFF, encodes as F4 8F BF BF.
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  // ASCII white space is the space plus tab through carriage return (0x09..0x0D), answered without
  // calling ICU.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

namespace {

// Letters, marks, numbers, punctuation and symbols.
bool IsVisibleCategory(int8_t type) {
  switch (type) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  // Among ASCII only 0x20 through 0x7E print, so the space is printable but tab and DEL are not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Values beyond U+10FFFF are rejected before being handed to ICU as a UChar32.
  if (r > 0x10FFFF) return false;
  return IsVisibleCategory(u_charType(static_cast<UChar32>(r)));
}

bool IsGraphic(char32_t r) {
  if (IsPrint(r)) return true;
  if (r > 0x10FFFF) return false;
  // The only addition over IsPrint is the space separator category, so U+00A0 and U+3000 are
  // graphic without being printable.
  return u_charType(static_cast<UChar32>(r)) == U_SPACE_SEPARATOR;
}

std::string TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(begin));
    // A genuine U+FFFD in the input takes three bytes, so size 1 together with U+FFFD marks an
    // invalid byte.
    if (d.size == 1 && d.rune == kReplacementChar) break;  // an invalid byte is not space
    if (!IsSpace(d.rune)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes and never past begin: for a trailing C2 A0,
    // start lands on C2 and the pair decodes to U+00A0.
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune d = DecodeRune(s.substr(start, end - start));
    // When the decoded length does not cover the whole tail, the tail is not one valid character,
    // so trimming stops and those bytes stay.
    if (static_cast<std::size_t>(d.size) != end - start) break;  // invalid tail byte
    if (!IsSpace(d.rune)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    // ASCII letters are lowered with a fixed offset, without calling ICU.
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A'))
                                         : static_cast<char>(b));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // u_tolower is a one-to-one mapping, so each input character yields one output character; an
    // invalid byte decodes as U+FFFD and is written as its three bytes.
    AppendRune(&out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.size;
  }
  return out;
}

}  // namespace platform
