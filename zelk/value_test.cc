/*
 * Checks how values render. A table runs one Value per kind through stringify under a fixed zone,
 * and zero padding is compared with printf's rules. A second zone checks the offset and
 * nanoseconds. Further tests cover multi-line text, raw bytes, deferred references and the
 * cleaning rules of strs. ScopedTimeZone keeps the time results independent of the host's TZ.
 */
#include "zelk/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "zelk/internal.h"
#include "zelk/test_util.h"

namespace zelk {
namespace {

using internal::stringify;
using internal::strs;

// Has a String member, so it logs as own text, while a pointer to it renders as its address.
struct Point {
  int x, y;
  std::string String() const { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; }
};

// Has no String member and no Value constructor of its own, so it is used only through a pointer,
// which renders as its address.
struct Plain {
  int x;
};

// On any other alternative it records a failure and returns an empty string, so the caller's
// comparison reports the mismatch too.
std::string Text(const AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
  ADD_FAILURE() << "not a one-line text";
  return "";
}

TEST(StringifyTest, RenderingTable) {
  // UTC makes the time cases independent of the host zone, and its zero offset yields the "Z"
  // suffix.
  testing::ScopedTimeZone tz("UTC");
  const trisk::Error err = trisk::Error::New("disk full");
  const trisk::Error none;
  const Point point{1, 2};
  const std::string tabbed = "a\tb  ";
  // The instant is 0.12 s past a whole second, so the fraction 120000000 is trimmed to ".12".
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1770651000)) +
                    std::chrono::nanoseconds(120000000);
  struct Case {
    const char* name;
    Value value;
    std::string want;
  };
  // The cases cover one stringify branch or edge each: the int64 minimum and uint64 maximum, hex
  // padding and zero, the switch between plain and scientific notation at exponents -4 and 6,
  // negative zero, the complex sign rule, and durations across their unit ranges.
  const Case cases[] = {
      {"error", err, "disk full"},
      {"none error", none, "<nil>"},
      {"none", nullptr, "<nil>"},
      {"time", when, "2026-02-09T15:30:00.12Z"},
      {"time whole second", std::chrono::system_clock::time_point(std::chrono::seconds(0)),
       "1970-01-01T00:00:00Z"},
      {"own text", point, "(1,2)"},
      {"text", "hello", "hello"},
      {"std::string", tabbed, "a b"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"int8", int8_t{-128}, "-128"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint8 255", uint8_t{255}, "255"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"Hex8 255", Hex8{255}, "ff"},
      {"Hex16", Hex16{0xab}, "00ab"},
      {"Hex32 43981", Hex32{43981}, "0000abcd"},
      {"Hex64", Hex64{1}, "0000000000000001"},
      {"Hex64 max", Hex64{std::numeric_limits<uint64_t>::max()}, "ffffffffffffffff"},
      {"Hex16 zero", Hex16{0}, "0000"},
      {"Hex8 zero", Hex8{0}, "00"},
      {"float 0.5", 0.5f, "0.5"},
      {"float 0.1 widened", 0.1f, "0.10000000149011612"},
      {"double 0.1", 0.1, "0.1"},
      {"one million", 1e6, "1e+06"},
      {"below million", 123456.0, "123456"},
      {"1e-05", 0.00001, "1e-05"},
      {"1e-04", 0.0001, "0.0001"},
      {"big", 1.5e300, "1.5e+300"},
      {"negative zero", -0.0, "-0"},
      {"+Inf", std::numeric_limits<double>::infinity(), "+Inf"},
      {"-Inf", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"complex", std::complex<double>(1, 2), "(1+2i)"},
      {"complex negative imag", std::complex<double>(1.5, -0.25), "(1.5-0.25i)"},
      {"complex64 widened", std::complex<float>(0.1f, 0), "(0.10000000149011612+0i)"},
      {"complex inf", std::complex<double>(0, std::numeric_limits<double>::infinity()), "(0+Infi)"},
      {"duration", std::chrono::milliseconds(1500), "1.5s"},
      {"duration long", std::chrono::hours(1) + std::chrono::seconds(2), "1h0m2s"},
      {"duration small", std::chrono::microseconds(1), "1\xC2\xB5s"},
      {"duration zero", std::chrono::seconds(0), "0s"},
      {"duration negative", std::chrono::milliseconds(-2), "-2ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(stringify(c.value)), c.want) << c.name;
}

TEST(StringifyTest, ZeroPaddedLikePrintf) {
  struct Case {
    long v;
    int width;
    const char* want;
  };
  // {-5, 4} shows the sign counting towards the width, and {-12345, 2} shows a width that is too
  // small being ignored.
  const Case cases[] = {
      {0, 2, "00"},      {7, 3, "007"},   {59, 2, "59"},         {123, 2, "123"},
      {2026, 4, "2026"}, {-5, 4, "-005"}, {-12345, 2, "-12345"}, {0, 0, "0"},
  };
  for (const Case& c : cases) {
    // out starts with "x", so each case also checks that digits are appended rather than written
    // over.
    std::string out = "x";
    internal::AppendZeroPadded(&out, c.v, c.width);
    EXPECT_EQ(out, std::string("x") + c.want) << c.v << " width " << c.width;
  }
}

TEST(StringifyTest, TimeInPlusEightZone) {
  testing::ScopedTimeZone tz("Asia/Shanghai");
  // This is the same second as the UTC table. Eight hours ahead gives 23:30 and the offset
  // "+08:00", and the lone nanosecond keeps all nine fraction digits.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1770651000)) +
                    std::chrono::nanoseconds(1);
  EXPECT_EQ(Text(stringify(when)), "2026-02-09T23:30:00.000000001+08:00");
}

TEST(StringifyTest, MultiLineTextsBecomeLists) {
  // Trailing newlines are trimmed and CRLF counts as one line end, so two lines remain.
  const AttrValue v = stringify("first\r\nsecond\n\n");
  EXPECT_EQ(v, (AttrValue{std::vector<std::string>{"first", "second"}}));
  const trisk::Error err = trisk::Error::New("a\nb");
  // Error text is cleaned the same way.
  EXPECT_EQ(stringify(err), (AttrValue{std::vector<std::string>{"a", "b"}}));
}

TEST(StringifyTest, BytesAndReferencesAreKeptUnrendered) {
  const std::vector<uint8_t> bytes{1, 2, 0xff};
  // The 0xff byte is kept unchanged, because bytes are not cleaned as text.
  EXPECT_EQ(stringify(bytes), (AttrValue{Bytes{std::string("\x01\x02\xff", 3)}}));
  int n = 1;
  const AttrValue ref = stringify(&n);
  ASSERT_TRUE(std::holds_alternative<Ref>(ref.v));
  n = 42;  // written later: the value at write time counts
  EXPECT_EQ(Text(internal::ptrToString(std::get<Ref>(ref.v))), "42");
}

TEST(PtrToStringTest, PointeeKinds) {
  const std::string text = "line one\nline two";
  const Hex32 crc{0xdeadbeef};
  const double d = 2.5;
  const auto dur = std::chrono::seconds(90);
  const std::vector<uint8_t> bytes{'a'};
  const Point point{3, 4};
  const Plain plain{1};
  const int* null_int = nullptr;

  // The referenced string is cleaned at render time and becomes a list of two lines.
  EXPECT_EQ(internal::ptrToString(std::get<Ref>(stringify(&text).v)),
            (AttrValue{std::vector<std::string>{"line one", "line two"}}));
  EXPECT_EQ(Text(internal::ptrToString(std::get<Ref>(stringify(&crc).v))), "deadbeef");
  EXPECT_EQ(Text(internal::ptrToString(std::get<Ref>(stringify(&d).v))), "2.5");
  // 90 s is below an hour, so only minutes and seconds show.
  EXPECT_EQ(Text(internal::ptrToString(std::get<Ref>(stringify(&dur).v))), "1m30s");
  EXPECT_EQ(internal::ptrToString(std::get<Ref>(stringify(&bytes).v)), (AttrValue{Bytes{"a"}}));
  // Values with their own text form and records show the reference itself.
  EXPECT_EQ(Text(internal::ptrToString(std::get<Ref>(stringify(&point).v))),
            internal::AddressText(&point));
  EXPECT_EQ(Text(internal::ptrToString(std::get<Ref>(stringify(&plain).v))),
            internal::AddressText(&plain));
  // A null typed pointer gives "<nil>" rather than an address.
  EXPECT_EQ(Text(internal::ptrToString(std::get<Ref>(stringify(null_int).v))), "<nil>");
}

TEST(StrsTest, CleaningTable) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  // The cases include next-line and no-break space counted as spaces, escape and zero-width space
  // dropped, invalid bytes replaced, non-ASCII letters kept, and trailing but not leading white
  // space removed.
  const Case cases[] = {
      {"empty", "", {""}},
      {"plain", "hello world", {"hello world"}},
      {"trailing blanks and lines", "msg  \t\r\n\n\n", {"msg"}},
      {"crlf", "a\r\nb", {"a", "b"}},
      {"lone cr", "a\rb", {"a", "b"}},
      {"tab and nbsp",
       "a\tb\xC2\xA0"
       "c",
       {"a b c"}},
      {"vertical tab, form feed, next line",
       "a\vb\fc\xC2\x85"
       "d",
       {"a b c d"}},
      {"escape removed", "\x1b[31mred\x1b[0m", {"[31mred[0m"}},
      {"zero width space removed",
       "a\xE2\x80\x8B"
       "b",
       {"ab"}},
      {"chinese kept", "清理了 3 个过期文件", {"清理了 3 个过期文件"}},
      {"invalid utf-8",
       "a\xFF\xFE"
       "b",
       {"a\xEF\xBF\xBD\xEF\xBF\xBD"
        "b"}},
      {"blank lines inside kept", "a\n\nb", {"a", "", "b"}},
      {"only white space", " \t \n", {""}},
      {"leading space kept", "  x", {"  x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(strs(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace zelk
