#include "platform/url.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(QueryEscapeTest, EscapesEverythingButUnreserved) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"k=v&x", "k%3Dv%26x"},
      {"100%", "100%25"},
      {"/?#[]", "%2F%3F%23%5B%5D"},
      {"\xe8\x8a\x82", "%E8%8A%82"},
      {std::string_view("\0\x7f", 2), "%00%7F"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
  }
}

TEST(EncodeFormTest, SortsKeysAndEscapes) {
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EncodeForm({{"t", "tok en/1"}, {"keep", "3"}}), "keep=3&t=tok+en%2F1");
  EXPECT_EQ(EncodeForm({{"user", "bird watcher"}, {"pass", "p&ss=1"}}),
            "pass=p%26ss%3D1&user=bird+watcher");
  // Byte order, not alphabetical: upper case sorts first.
  EXPECT_EQ(EncodeForm({{"b", "1"}, {"a", "2"}, {"B", "3"}}), "B=3&a=2&b=1");
}

TEST(EncodeFormTest, RepeatedKeysKeepTheirOrder) {
  EXPECT_EQ(EncodeForm({{"k", "2"}, {"a", ""}, {"k", "1"}}), "a=&k=2&k=1");
}

}  // namespace
}  // namespace platform
