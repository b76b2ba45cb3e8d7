/*
 * Tests for Sprintf and GroupingSprintf. Every case is rendered while its array is built, and a
 * loop then compares each rendering with the expected text. Named renders itself through String().
 * Failure renders through Text(), and its explicit bool conversion makes an unset value print as a
 * none error.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

// Has only String(), so %v, %s and %q all use "named!", and %T prints its full qualified name.
struct Named {
  std::string String() const { return "named!"; }
};

// Has Text() and an explicit bool conversion; with set false, MakeArg records it as kNil, so %v
// gives "<nil>" and %d gives "%!d(<nil>)".
struct Failure {
  std::string text;
  bool set = true;
  const std::string& Text() const { return text; }
  explicit operator bool() const { return set; }
};

// got is computed when the case array is initialised, so each EXPECT_EQ only compares two strings.
struct Case {
  std::string got;
  std::string want;
};

TEST(SprintfTest, Verbs) {
  const std::vector<uint8_t> bytes{1, 2, 255};
  // "%05d" of -42 keeps one place of the width for the sign, so four digits follow it: "-0042". %x
  // of -42 writes the sign and then the hex magnitude: "-2a". A char such as 'a' is formatted as
  // the integer 97.
  const Case cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042"},
      {Sprintf("%x|%X|%08x|%#x", 255, 255, 0xbeef, 255), "ff|FF|0000beef|0xff"},
      {Sprintf("%x", -42), "-2a"},
      {Sprintf("%v %v", uint64_t{18446744073709551615u}, int64_t{-9223372036854775807 - 1}),
       "18446744073709551615 -9223372036854775808"},
      {Sprintf("%s|%5s|%-5s|%.2s", "abc", "abc", "abc", "abc"), "abc|  abc|abc  |ab"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%s", std::string("std")), "std"},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%x|%v|%s", bytes, bytes, std::vector<uint8_t>{'h', 'i'}), "0102ff|[1 2 255]|hi"},
      {Sprintf("%v|%s|%q", Named{}, Named{}, Named{}), "named!|named!|\"named!\""},
      {Sprintf("%v", Failure{"boom"}), "boom"},
      {Sprintf("%v", Failure{"", false}), "<nil>"},
      {Sprintf("%%|%d%%", 5), "%|5%"},
      {Sprintf("%c%c", 65, 0x4e16), "A\xe4\xb8\x96"},
      {Sprintf("%v", 'a'), "97"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%5.1f|%.3e|%e", 3.14159, 1234.5, 1e6), "  3.1|1.234e+03|1.000000e+06"},
      {Sprintf("%v", std::complex<double>(1, -2)), "(1-2i)"},
      {Sprintf("%s", "中文"), "中文"},
      {Sprintf("%3s|", "中"), "  中|"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Covers the shortest %v form, which switches to exponent form below 1e-4 and from 1e6 on, and the
// unsigned NaN and signed infinities.
TEST(SprintfTest, FloatDefaultRendering) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},
      {1.0, "1"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {1e21, "1e+21"},
      {3.14159, "3.14159"},
      {100, "100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.want;
  // A float is rendered at float precision, so 0.1f does not pick up the digits of its widened
  // double value.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");  // shortest for float's own precision
}

// %q escapes quotes, backslashes, control bytes, invalid UTF-8 and the zero-width space, and keeps
// other printable non-ASCII text as it is; a char is quoted with single quotes.
TEST(SprintfTest, Quote) {
  const Case cases[] = {
      {Sprintf("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {Sprintf("%q", "line\nnext\ttab"), R"("line\nnext\ttab")"},
      {Sprintf("%q", std::string("\x01\x7f", 2)), R"("\x01\x7f")"},
      {Sprintf("%q", "\xff"), R"("\xff")"},
      {Sprintf("%q", "日本"), "\"日本\""},
      {Sprintf("%q", "\xe2\x80\x8b"), R"("\u200b")"},
      {Sprintf("%q", 'x'), "'x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// After "%[2]d", the unindexed "%d" takes the argument after index 2, so it prints 3. "%*d" takes
// its width, 4, from an argument.
TEST(SprintfTest, IndexesAndTypes) {
  const Case cases[] = {
      {Sprintf("%[2]v %[1]v", "a", "b"), "b a"},
      {Sprintf("%[1]s %[1]q", "x"), "x \"x\""},
      {Sprintf("%[2]d %d", 1, 2, 3), "2 3"},
      {Sprintf("%T %T %T %T", 1, 1L, 1u, 1.5), "int long unsigned int double"},
      {Sprintf("%T %T %T", std::string(), "lit", std::string_view()),
       "std::string const char* std::string_view"},
      {Sprintf("%T", true), "bool"},
      {Sprintf("%T", Named{}), "platform::(anonymous namespace)::Named"},
      {Sprintf("%*d", 4, 7), "   7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Each fault is written into the result: the verb, the type name and the value, or a marker such
// as MISSING, BADINDEX or EXTRA.
TEST(SprintfTest, Faults) {
  const Case cases[] = {
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%d", "a"), "%!d(const char*=a)"},
      {Sprintf("%s", 3), "%!s(int=3)"},
      {Sprintf("%d", std::string("x")), "%!d(std::string=x)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("x", 1, std::string("a")), "x%!(EXTRA int=1, std::string=a)"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[0]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("%d", Failure{"", false}), "%!d(<nil>)"},
      {Sprintf("%t", 1.5), "%!t(double=1.5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Only %d and %v of integers, and %v of plain-decimal floats, are grouped. The exponent form of
// 1234567.25 and the %.2f output stay ungrouped, and Sprintf itself never groups.
TEST(SprintfTest, Grouping) {
  const Case cases[] = {
      {GroupingSprintf("%d", 1234), "1,234"},
      {GroupingSprintf("%d", -1234567), "-1,234,567"},
      {GroupingSprintf("%v", 999), "999"},
      {GroupingSprintf("%v", 1000), "1,000"},
      {GroupingSprintf("%d", uint64_t{18446744073709551615u}), "18,446,744,073,709,551,615"},
      {GroupingSprintf("%x|%s", 123456, "123456"), "1e240|123456"},
      {GroupingSprintf("%d", 0), "0"},
      {GroupingSprintf("%v", 1234.5), "1,234.5"},
      {GroupingSprintf("%v", -123456.25), "-123,456.25"},
      {GroupingSprintf("%v", 1234567.25), "1.23456725e+06"},
      {GroupingSprintf("%v", 123.5), "123.5"},
      {GroupingSprintf("%v", 1e21), "1e+21"},
      {GroupingSprintf("%.2f|%v", 1234.5, 0.25), "1234.50|0.25"},
      {Sprintf("%d", 1234), "1234"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace platform
