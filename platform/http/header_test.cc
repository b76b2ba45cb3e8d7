/*
 * Tests header key canonicalisation, HTTP date formatting and parsing, path cleaning and escaping,
 * and content sniffing through the internal helpers.
 */
#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace platform::http {
namespace {

// Keys that differ only in case land in one field. Set then replaces both values, and after Del
// only the X-Vorn-Mesg field is left.
TEST(HeaderTest, KeysAreCanonicalAndCaseInsensitive) {
  Header h;
  h.Add("content-type", "a");
  h.Add("CONTENT-TYPE", "b");
  h.Set("x-vorn-mesg", "m");
  ASSERT_NE(h.Values("Content-Type"), nullptr);
  EXPECT_EQ(*h.Values("content-TYPE"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("X-Vorn-Mesg"), "m");
  h.Set("Content-Type", "c");
  EXPECT_EQ(*h.Values("Content-Type"), std::vector<std::string>{"c"});
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].first, "X-Vorn-Mesg");
  // A key that is no token stays as sent.
  EXPECT_EQ(internal::CanonicalKey("bad key"), "bad key");
}

// All three accepted date forms parse to the same instant that FormatHTTPDate prints. A UTC zone,
// an unknown month, empty text and free text are refused.
TEST(HttpDateTest, FormatAndParseAllForms) {
  EXPECT_EQ(FormatHTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  struct Case {
    const char* text;
    std::int64_t want;  // -1: refused
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", 1136214245},
      {"Monday, 02-Jan-06 15:04:05 GMT", 1136214245},
      {"Mon Jan  2 15:04:05 2006", 1136214245},
      {"Mon, 02 Jan 2006 15:04:05 UTC", -1},
      {"Mon, 02 Foo 2006 15:04:05 GMT", -1},
      {"", -1},
      {"yesterday", -1},
  };
  for (const Case& c : cases) {
    auto got = internal::ParseHTTPDate(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Empty becomes "/", repeated slashes collapse and "." segments drop. ".." never climbs above the
// root, and a trailing slash survives only when the last segment is not "." or "..".
TEST(PathTest, CleanEscapeUnescape) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},         {"/a//b", "/a/b"},   {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},  {"/../../x", "/x"}, {"/a/..", "/"},      {"/a/.", "/a"},
      {"/vod/", "/vod/"}, {"//", "/"},        {"/a/b/../", "/a/"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::CleanPath(c.in), c.want) << c.in;

  // Unescaping does not clean, so %2e%2E stays "..". A truncated escape or a non-hex escape yields
  // no value. Escaping keeps "/" and encodes space, '?', '#' and each byte of UTF-8.
  EXPECT_EQ(internal::UnescapePath("/a%20b/%2e%2E"), "/a b/..");
  EXPECT_FALSE(internal::UnescapePath("/a%2").has_value());
  EXPECT_FALSE(internal::UnescapePath("/a%zz").has_value());
  EXPECT_EQ(internal::EscapePath("/a b/?#/ü"), "/a%20b/%3F%23/%C3%BC");
}

// Leading whitespace before "<html>" is skipped. Empty and plain text give text/plain, and control
// bytes give application/octet-stream.
TEST(SniffTest, CommonBodies) {
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::SniffContentType(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace platform::http
