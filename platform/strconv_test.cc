/*
 * Tests the Go-style conversions of platform/strconv.h with tables. Each row gives an input, the
 * expected value and the reason expected at the end of the error text, and a loop compares the
 * call's result with the row. Reason cuts a failure down to that reason so rows need not repeat
 * the "strconv.<Func>: parsing ..." prefix. Tests that care about the prefix or the quoting
 * compare the whole error text instead. No test shares state with another.
 */
#include "platform/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace platform {
namespace {

// The reason at the end of a failed conversion's text; empty for a success.
constexpr std::string_view kOk = "";
constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";
template <class T>
std::string Reason(const Result<T>& r) {
  if (r.ok()) return "";
  // The text after the last ": " is the reason: in "strconv.ParseInt: parsing \"a: b\": invalid
  // syntax" the quoted input's own ": " comes earlier, so rfind still lands on the one before
  // "invalid syntax", and +2 skips it.
  return r.error().substr(r.error().rfind(": ") + 2);
}

// `want` is compared only when the conversion succeeds; on range rows it records the clamped value
// but the loop does not read it.
struct IntCase {
  std::string_view in;
  std::int64_t want;
  std::string_view reason;
};

TEST(EncodeHexTest, TwoLowerCaseDigitsPerByteHighHalfFirst) {
  EXPECT_EQ(EncodeHex(std::string_view()), "");
  // The length 4 is given explicitly because a view built from the bare literal would stop at the
  // leading NUL. 0x0f becomes "0f" and 0xa0 becomes "a0", high half first.
  EXPECT_EQ(EncodeHex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  const std::uint8_t digest[] = {0xd4, 0x1d, 0x8c, 0xd9};
  // The uint8_t array binds to the span overload, not the string_view one.
  EXPECT_EQ(EncodeHex(digest), "d41d8cd9");
}

TEST(ParseIntTest, AutomaticBase) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const IntCase cases[] = {
      {"0", 0, kOk},
      {"-5", -5, kOk},
      {"+17", 17, kOk},
      {"0x1F", 31, kOk},
      {"0X1f", 31, kOk},
      {"0b101", 5, kOk},
      {"0B1", 1, kOk},
      {"0o17", 15, kOk},
      {"0O17", 15, kOk},
      {"010", 8, kOk},
      {"-010", -8, kOk},
      {"1_000", 1000, kOk},
      {"0x_ff", 255, kOk},
      {"0_7", 7, kOk},
      {"9223372036854775807", kMax, kOk},
      {"-9223372036854775808", kMin, kOk},
      {"0x7fffffffffffffff", kMax, kOk},
      // Syntax errors.
      {"", 0, kSyntax},
      {"-", 0, kSyntax},
      {"+-5", 0, kSyntax},
      {"abc", 0, kSyntax},
      {"09", 0, kSyntax},
      {"1__0", 0, kSyntax},
      {"_1", 0, kSyntax},
      {"1_", 0, kSyntax},
      {"0x", 0, kSyntax},
      {"0b2", 0, kSyntax},
      {"0o8", 0, kSyntax},
      {" 1", 0, kSyntax},
      {"1 ", 0, kSyntax},
      {"1.0", 0, kSyntax},
      {"0x_", 0, kSyntax},
      // Range errors keep Go's clamped value.
      {"9223372036854775808", kMax, kRange},
      {"-9223372036854775809", kMin, kRange},
      {"99999999999999999999999", kMax, kRange},
      {"0x10000000000000000", kMax, kRange},
      // Overflow is found before the later bad byte, as in Go.
      {"99999999999999999999x", kMax, kRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = ParseInt(c.in);
    EXPECT_EQ(Reason(r), c.reason);
    // A success must come with an empty reason and a failure with a non-empty one, so a row with
    // the wrong outcome fails here even if its reason matched.
    EXPECT_EQ(r.ok(), c.reason.empty());
    if (r.ok()) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ParseIntTest, ErrorTextsQuoteTheInput) {
  const struct {
    std::string_view in;
    std::string_view text;
  } cases[] = {
      {"abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"%d", R"(strconv.ParseInt: parsing "%d": invalid syntax)"},
      {"a\"b\\c", R"(strconv.ParseInt: parsing "a\"b\\c": invalid syntax)"},
      {"1\n\t", R"(strconv.ParseInt: parsing "1\n\t": invalid syntax)"},
      {"\xff"
       "7",
       R"(strconv.ParseInt: parsing "\xff7": invalid syntax)"},
      {"五", R"(strconv.ParseInt: parsing "五": invalid syntax)"},
      {"\u200b", R"(strconv.ParseInt: parsing "\u200b": invalid syntax)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt(c.in).error(), c.text);
  }
}

TEST(ParseIntTest, BitSizesAndBases) {
  EXPECT_EQ(ParseInt("127", 0, 8).value(), 127);
  auto r = ParseInt("128", 0, 8);
  EXPECT_EQ(Reason(r), kRange);
  r = ParseInt("-129", 0, 8);
  EXPECT_EQ(Reason(r), kRange);
  // With base 16 and 32 bits, -0x80000000 is -2147483648, exactly the int32 minimum, so it still
  // fits.
  EXPECT_EQ(ParseInt("-80000000", 16, 32).value(), std::numeric_limits<std::int32_t>::min());
  // In base 36, z is 35, so "zz" is 35*36+35 = 1295.
  EXPECT_EQ(ParseInt("zz", 36).value(), 35 * 36 + 35);
  // Underscores and prefixes belong to base 0 only.
  EXPECT_EQ(Reason(ParseInt("1_0", 10)), kSyntax);
  EXPECT_EQ(Reason(ParseInt("0x10", 16)), kSyntax);
  // Base 1 is neither 0 nor in 2..36, so the reason names the base rather than the syntax.
  EXPECT_EQ(ParseInt("5", 1).error(), R"(strconv.ParseInt: parsing "5": invalid base 1)");
  EXPECT_EQ(ParseInt("5", 0, 65).error(), R"(strconv.ParseInt: parsing "5": invalid bit size 65)");
}

TEST(ParseUintTest, RangeAndSign) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  const auto over = ParseUint("18446744073709551616");
  EXPECT_EQ(over.error(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(ParseUint("-1").error(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(Reason(ParseUint("+1")), kSyntax);
  // With 8 bits, 0xff is 255, the largest value that fits; 0x100 is 256 and is out of range.
  EXPECT_EQ(ParseUint("0xff", 0, 8).value(), 255u);
  EXPECT_EQ(Reason(ParseUint("0x100", 0, 8)), kRange);
}

TEST(ParseFloatTest, Syntax) {
  const struct {
    std::string_view in;
    double want;
  } ok[] = {
      {"0", 0},
      {"1.5", 1.5},
      {"-2.25e2", -225},
      {".5", 0.5},
      {"1.", 1},
      {"1e3", 1000},
      {"1E-3", 0.001},
      {"+7", 7},
      {"1_000.5", 1000.5},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"0x_1p4", 16},
      {"1e-400", 0},
      {"5e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"Inf", INFINITY},
      {"-infinity", -INFINITY},
      {"+INF", INFINITY},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    const auto r = ParseFloat(c.in);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.want);
  }
  // NaN never compares equal to itself, so it is checked with isnan and kept out of the EXPECT_EQ
  // table.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  // "0x1" and "0x1.8" lack the mandatory p exponent. "+nan" fails because a sign is accepted only
  // before inf.
  for (std::string_view bad :
       {"", ".", "e5", "1e", "1e+", "0x1", "0x1.8", "1__0", "_1", "1_", "1..2", "infinit", "+nan",
        "nan1", " 1", "1 ", "0x", "1e5x", "1.5.5"}) {
    SCOPED_TRACE(bad);
    const auto r = ParseFloat(bad);
    EXPECT_EQ(Reason(r), kSyntax);
    EXPECT_EQ(r.error(), "strconv.ParseFloat: parsing " + Quote(bad) + ": invalid syntax");
  }
}

TEST(ParseFloatTest, RangeAndBitSize) {
  const auto big = ParseFloat("-1e400");
  EXPECT_EQ(Reason(big), kRange);
  EXPECT_EQ(big.error(), R"(strconv.ParseFloat: parsing "-1e400": value out of range)");
  EXPECT_EQ(Reason(ParseFloat("0x1p1024")), kRange);
  // The exponent saturates while it is read, so a huge exponent still ends as a range error and
  // not as a wrapped number.
  EXPECT_EQ(Reason(ParseFloat("1e99999999999999999999999")), kRange);
  // The positive order is not reached, so underflow rounds to zero without an error.
  EXPECT_TRUE(ParseFloat("0.000000001e-99999999999999").ok());
  // 32 bits: rounded once, to float, and range-checked against float.
  EXPECT_EQ(ParseFloat("0.1", 32).value(), static_cast<double>(0.1f));
  // 3.5e38 exceeds the largest float but fits a double.
  EXPECT_EQ(Reason(ParseFloat("3.5e38", 32)), kRange);
  EXPECT_TRUE(ParseFloat("3.5e38", 64).ok());
  EXPECT_EQ(ParseFloat("-0").value(), 0.0);
  // -0 compares equal to 0.0, so only signbit shows the sign was kept.
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value()));
}

TEST(ParseBoolTest, Table) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBool(t).ok() && ParseBool(t).value()) << t;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_TRUE(ParseBool(f).ok() && !ParseBool(f).value()) << f;
  }
  // Only the six listed spellings are accepted; mixed case such as "tRUE" and surrounding space
  // are syntax errors.
  for (std::string_view bad : {"", "yes", "tRUE", "2", " true"}) {
    EXPECT_EQ(ParseBool(bad).error(),
              "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
  }
}

TEST(QuoteTest, Escapes) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"日志 ok", "\"日志 ok\""},
      {"\xe6\x97", R"("\xe6\x97")"},          // truncated rune: each byte on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\u00a0", R"("\u00a0")"},              // no-break space is not printable
      {"\U000e0001", R"("\U000e0001")"},      // format character beyond the BMP
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform
