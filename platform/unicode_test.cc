/*
 * Table tests for the UTF-8 helpers: decoding of valid and malformed sequences, encoding round
 * trips, the space, print and graphic classes, trimming and lower-casing. DecodeAll steps through
 * input the way callers do, so the decode table checks both the runes produced and how many bytes
 * each consumes.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

std::vector<char32_t> DecodeAll(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    out.push_back(d.rune);
    // DecodeRune reports a size of at least one for non-empty input, so each pass shrinks s and
    // the loop ends.
    s.remove_prefix(d.size);
  }
  return out;
}

TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string_view in;
    std::vector<char32_t> want;
  };
  // E4 B8 fails as a truncated lead, and the leftover B8 is then a stray continuation byte, which
  // is why that row expects two replacements.
  const Case cases[] = {
      {"a", {U'a'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE4\xB8\xAD\xE6\x96\x87", {0x4E2D, 0x6587}},
      {"\xF0\x9F\x90\xA6", {0x1F426}},
      // One replacement per offending byte.
      {"\x80", {0xFFFD}},
      {"\xC3", {0xFFFD}},
      {"\xE4\xB8", {0xFFFD, 0xFFFD}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                          // overlong "/"
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xFF"
       "a",
       {0xFFFD, U'a'}},
  };
  for (const Case& c : cases) {
    // The message gives the input's length rather than its bytes, which may not print.
    EXPECT_EQ(DecodeAll(c.in), c.want) << "input bytes: " << c.in.size();
  }
  EXPECT_EQ(DecodeRune("").size, 0);
}

TEST(AppendRuneTest, RoundTripsThroughDecode) {
  // The values sit at the one-, two-, three- and four-byte encodings: 0x7FF is the largest
  // two-byte code point and 0x10FFFF the last code point.
  for (char32_t r : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0xFFFD}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(&s, r);
    const DecodedRune d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(static_cast<std::size_t>(d.size), s.size());
  }
  std::string s;
  // A lone surrogate cannot be encoded, so AppendRune writes U+FFFD, whose UTF-8 form is EF BF BD.
  AppendRune(&s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
}

TEST(ClassesTest, SpacePrintGraphic) {
  struct Case {
    char32_t r;
    bool space, print, graphic;
  };
  // Each row lists the expected space, print and graphic answers: U+00A0 and U+3000 are space
  // separators and so graphic but not printable, while U+2028 is white space yet neither printable
  // nor graphic.
  const Case cases[] = {
      {U' ', true, true, true},      {U'\t', true, false, false},   {0x0B, true, false, false},
      {0x85, true, false, false},    {0xA0, true, false, true},     {0x3000, true, false, true},
      {0x2028, true, false, false},  {U'a', false, true, true},     {0x4E2D, false, true, true},
      {0xFFFD, false, true, true},   {0x1B, false, false, false},   {0x7F, false, false, false},
      {0x200B, false, false, false}, {0xE000, false, false, false}, {0x0301, false, true, true},
      {0x20AC, false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsGraphic(c.r), c.graphic) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(TrimSpaceTest, Table) {
  struct Case {
    std::string_view in, want;
  };
  // The last row keeps a truncated lead byte at the end, since an invalid byte is not white space.
  const Case cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {" python.output ", "python.output"},
      {"\xE3\x80\x80"
       "中文\xC2\xA0",
       "中文"},  // ideographic space, no-break space
      {"a b", "a b"},
      {" \x80 ", "\x80"},  // invalid bytes are kept and are not space
      {"x\xC3", "x\xC3"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(ToLowerTest, Table) {
  struct Case {
    std::string_view in, want;
  };
  // In "A\xFF" the ASCII letter is lowered and the invalid byte comes out as the three bytes of
  // U+FFFD.
  const Case cases[] = {
      {"ID", "id"},           {"Accept-LANGUAGE", "accept-language"},
      {"ÉCOLE Ǆ", "école ǆ"}, {"ΣΑ", "σα"},  // simple mapping: no final-sigma context
      {"中文", "中文"},       {"A\xFF", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform
