#include <gtest/gtest.h>

#include <string>

#include "platform/url.h"

namespace platform {
namespace {

TEST(UnescapeTest, QueryAndPath) {
  const struct {
    std::string_view in, query, path, error;
  } cases[] = {
      {"a+b%20c", "a b c", "a+b c", ""},
      {"%E6%97%A5%e5%bf%97", "日志", "日志", ""},
      {"plain", "plain", "plain", ""},
      {"", "", "", ""},
      {"%", "", "", R"(invalid URL escape "%")"},
      {"ab%2", "", "", R"(invalid URL escape "%2")"},
      {"%zz1", "", "", R"(invalid URL escape "%zz")"},
      {"%\xff", "", "", R"(invalid URL escape "%\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto q = QueryUnescape(c.in);
    const auto p = PathUnescape(c.in);
    EXPECT_EQ(q.error(), c.error);
    EXPECT_EQ(p.error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(q.value(), c.query);
      EXPECT_EQ(p.value(), c.path);
    }
  }
}

TEST(ParseQueryTest, PairsAndDroppedPairs) {
  using Pairs = std::vector<QueryPair>;
  const struct {
    std::string_view raw;
    Pairs pairs;
    std::string_view error;
  } cases[] = {
      {"", {}, ""},
      {"id=5", {{"id", "5"}}, ""},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, ""},
      {"&&x&=v&y=", {{"x", ""}, {"", "v"}, {"y", ""}}, ""},
      {"k=a=b", {{"k", "a=b"}}, ""},
      {"n+m=%41+b", {{"n m", "A b"}}, ""},
      // A bad pair is dropped, the others survive, the first escape error is kept.
      {"a=%zz&b=2&c%=3", {{"b", "2"}}, R"(invalid URL escape "%zz")"},
      // A semicolon invalidates its pair, and its error outranks escape errors.
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
      {"x=%&a=1;b=2", {}, "invalid semicolon separator in query"},
      {"id=%d", {}, R"(invalid URL escape "%d")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const ParsedQuery q = ParseQuery(c.raw);
    EXPECT_EQ(q.pairs, c.pairs);
    EXPECT_EQ(q.error, c.error);
  }
}

TEST(SplitRequestTargetTest, FirstQuestionMark) {
  auto t = SplitRequestTarget("/a/b?x=1?y");
  EXPECT_EQ(t.path, "/a/b");
  EXPECT_EQ(t.raw_query, "x=1?y");
  EXPECT_TRUE(t.has_query);
  t = SplitRequestTarget("/a");
  EXPECT_EQ(t.path, "/a");
  EXPECT_FALSE(t.has_query);
  EXPECT_TRUE(SplitRequestTarget("/?").has_query);
}

TEST(ParseURLTest, Parts) {
  const auto r = ParseURL("RTSP://ad%20m:p%40ss@192.168.1.10:8554/live/ch%201?sub=1#fr%41g");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().scheme, "rtsp");
  EXPECT_TRUE(r.value().has_user);
  EXPECT_EQ(r.value().username, "ad m");
  EXPECT_EQ(r.value().password, "p@ss");
  EXPECT_EQ(r.value().host, "192.168.1.10:8554");
  EXPECT_EQ(r.value().path, "/live/ch 1");
  EXPECT_EQ(r.value().raw_query, "sub=1");
  EXPECT_EQ(r.value().fragment, "frAg");

  const struct {
    std::string_view in, host, path, opaque;
  } ok[] = {
      {"rtsp://cam", "cam", "", ""},
      {"rtsp://[fe80::1%25en0]:554/x", "[fe80::1%en0]:554", "/x", ""},
      {"rtsp://[::1]/", "[::1]", "/", ""},
      {"/just/a/path", "", "/just/a/path", ""},
      {"mailto:someone@example.com", "", "", "someone@example.com"},
      {"//host:1/p", "host:1", "/p", ""},
      {"rtsp://host:/p", "host:", "/p", ""},
      {"*", "", "*", ""},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    const auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u.value().host, c.host);
    EXPECT_EQ(u.value().path, c.path);
    EXPECT_EQ(u.value().opaque, c.opaque);
  }
}

TEST(ParseURLTest, Errors) {
  const struct {
    std::string_view in, error;
  } cases[] = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"rtsp://cam\n", R"(parse "rtsp://cam\n": net/url: invalid control character in URL)"},
      {"rtsp://cam:abc/x", R"(parse "rtsp://cam:abc/x": invalid port ":abc" after host)"},
      {"rtsp://[::1:554", R"(parse "rtsp://[::1:554": missing ']' in host)"},
      {"rtsp://[::1]x", R"(parse "rtsp://[::1]x": invalid port "x" after host)"},
      {"a:b/c:d", ""},  // a scheme, then an opaque part
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"rtsp://ca m/", R"(parse "rtsp://ca m/": invalid character " " in host name)"},
      {"rtsp://%41b/", R"(parse "rtsp://%41b/": invalid URL escape "%41")"},
      {"rtsp://u{x}@h/", R"(parse "rtsp://u{x}@h/": net/url: invalid userinfo)"},
      {"rtsp://h/%zz", R"(parse "rtsp://h/%zz": invalid URL escape "%zz")"},
      {"rtsp://h/#%z", R"(parse "rtsp://h/#%z": invalid URL escape "%z")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseURL(c.in).error(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace platform
