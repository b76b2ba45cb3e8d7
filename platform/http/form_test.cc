/*
 * Tests the form parsers against tables of good and bad input. Content-Type values go through
 * ParseMediaType, and urlencoded bodies are merged with a query string. Multipart bodies are
 * checked for fields, files, part headers, malformed framing, memory limits and request-level
 * Content-Type checks. Each table test wraps its cases in SCOPED_TRACE, so a failure names the
 * input that caused it.
 */
#include "platform/http/form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Each row holds the input, the expected type, the params and the error, and an empty error means
// success. The type and the parameter names come back lower-cased while values keep their case, so
// "Charset=UTF-8" gives charset, UTF-8. A quoted value drops its backslash escapes. A repeated
// name with the same value collapses to one pair, but a repeat with a different value is an error.
TEST(MediaTypeTest, Table) {
  const struct {
    std::string_view in, type;
    Params params;
    std::string_view error;
  } cases[] = {
      {"application/json", "application/json", {}, ""},
      {"Application/JSON; Charset=UTF-8", "application/json", {{"charset", "UTF-8"}}, ""},
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}, ""},
      {R"(multipart/form-data; boundary="a b;c\"d")",
       "multipart/form-data",
       {{"boundary", R"(a b;c"d)"}},
       ""},
      {"text/plain;", "text/plain", {}, ""},
      {"text/plain ; a=1 ;b=\"\"", "text/plain", {{"a", "1"}, {"b", ""}}, ""},
      {"form-data; name=x; name=x", "form-data", {{"name", "x"}}, ""},
      {"", "", {}, "mime: no media type"},
      {"/json", "", {}, "mime: no media type"},
      {"text plain", "", {}, "mime: expected slash after first token"},
      {"text\\plain", "", {}, "mime: expected slash after first token"},
      {"text/", "", {}, "mime: expected token after slash"},
      {"text/plain/x", "", {}, "mime: unexpected content after media subtype"},
      {"text/plain; a", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=\"open", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=\"x\ny\"", "", {}, "mime: invalid media parameter"},
      {"text/plain; =1", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=1; a=2", "", {}, "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = ParseMediaType(c.in);
    // The error is compared for every row, so a successful parse must report an empty error
    // string.
    EXPECT_EQ(r.error(), c.error);
    // Type and params are only meaningful on success, so failing rows stop here.
    if (!r.ok()) continue;
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->params, c.params);
  }
}

// Body pairs come before query pairs, so "id=1&name=a+b" with "id=2" yields id=1, name="a b",
// id=2, with the plus decoded as a space.
TEST(UrlencodedFormTest, BodyBeforeQueryAndErrors) {
  auto f = ParseUrlencodedForm("id=1&name=a+b", "id=2");
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.pairs, (std::vector<QueryPair>{{"id", "1"}, {"name", "a b"}, {"id", "2"}}));

  // A bad escape drops only its own pair: x=1 from the body and y=2 from the query still arrive,
  // and the error names the escape.
  f = ParseUrlencodedForm("id=%zz&x=1", "y=2");
  EXPECT_EQ(f.error, R"(invalid URL escape "%zz")");
  EXPECT_EQ(f.pairs, (std::vector<QueryPair>{{"x", "1"}, {"y", "2"}}));

  // A semicolon in the query is reported as an error rather than treated as a separator.
  f = ParseUrlencodedForm("x=1", "a;b");
  EXPECT_EQ(f.error, "invalid semicolon separator in query");

  // A body one byte over kMaxUrlencodedBody is dropped whole, yet the query is still parsed.
  f = ParseUrlencodedForm(std::string(kMaxUrlencodedBody + 1, 'a'), "q=1");
  EXPECT_EQ(f.error, "http: POST too large");
  EXPECT_EQ(f.pairs, (std::vector<QueryPair>{{"q", "1"}}));
}

// The body covers a preamble and an epilogue that must be ignored, and a lower-cased header name.
// It has a filename with directories and a line that starts like the delimiter but goes on. It
// also has a delimiter followed by spaces, a folded header, an empty part body and a part whose
// disposition is not form-data.
constexpr std::string_view kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"id\"\r\n"
    "\r\n"
    "42\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"../../etc/passwd\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "line1\r\n--XyZnot-a-delimiter\r\nline2\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"id\"\r\n"
    "X-Folded: a\r\n"
    "  b\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: attachment; name=\"skipped\"\r\n"
    "\r\n"
    "no form name\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(MultipartTest, FieldsFilesAndHeaders) {
  const auto r = ParseMultipartRequest("multipart/form-data; boundary=XyZ", kBody);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& parts = r.value().parts;
  // Only three parts come back: the attachment part has no form-data disposition and is left out.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "id");
  EXPECT_EQ(parts[0].body, "42");
  EXPECT_FALSE(parts[0].is_file);
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_TRUE(parts[1].is_file);
  EXPECT_EQ(parts[1].filename, "passwd");  // directories of the client are dropped
  // The body stops before the CRLF that precedes the real delimiter, and the longer
  // "--XyZnot-a-delimiter" line stays as data.
  EXPECT_EQ(parts[1].body, "line1\r\n--XyZnot-a-delimiter\r\nline2");
  EXPECT_THAT(parts[1].header, testing::Contains(std::pair<std::string, std::string>(
                                   "Content-Type", "application/octet-stream")));
  // The continuation line "  b" is joined to "a" with a single space.
  EXPECT_THAT(parts[2].header,
              testing::Contains(std::pair<std::string, std::string>("X-Folded", "a b")));
  EXPECT_EQ(parts[2].body, "");
  // Values returns non-file bodies under a name in the order they appear, including the empty one.
  EXPECT_THAT(r.value().Values("id"), testing::ElementsAre("42", ""));
  EXPECT_TRUE(r.value().Values("file").empty());  // file parts are not values
}

TEST(MultipartTest, BareLineFeedsAndEmptyForm) {
  // Bare LF line endings are accepted here as well as CRLF.
  const auto r = ParseMultipartForm("--b\nContent-Disposition: form-data; name=a\n\nv\n--b--", "b");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r.value().Values("a"), testing::ElementsAre("v"));
  // A lone close delimiter is a valid form with no parts.
  const auto empty = ParseMultipartForm("--b--\r\n", "b");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty.value().parts.empty());
}

// The cases cover a body with no delimiter, a header block cut off before its blank line, and a
// part body with no following delimiter. They also cover header lines without a colon or with a
// space in the key, and a first header line that begins with whitespace and so has nothing to
// continue.
TEST(MultipartTest, Malformed) {
  const std::string_view ok_part = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  const struct {
    std::string body;
    std::string_view error;
  } cases[] = {
      {"", "multipart: NextPart: EOF"},
      {"no boundary at all\r\n", "multipart: NextPart: EOF"},
      {"--b", "multipart: NextPart: EOF"},
      {"--b\r\nContent-Disposition: form-data; name=a\r\n", "multipart: NextPart: unexpected EOF"},
      {std::string(ok_part), "multipart: unexpected EOF in part body"},
      {std::string(ok_part) + "--b", "multipart: unexpected EOF in part body"},
      {"--b\r\nno colon here\r\n\r\nv\r\n--b--",
       "multipart: NextPart: malformed MIME header line: no colon here"},
      {"--b\r\nBad Key: v\r\n\r\nv\r\n--b--",
       "multipart: NextPart: malformed MIME header line: Bad Key: v"},
      {"--b\r\n folded first\r\n\r\nv\r\n--b--",
       "multipart: NextPart: malformed MIME header initial line:  folded first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParseMultipartForm(c.body, "b").error(), c.error);
  }
}

TEST(MultipartTest, MemoryLimit) {
  const std::string value(1000, 'x');
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n" + value + "\r\n--b--\r\n";
  EXPECT_TRUE(ParseMultipartForm(body, "b", 2000).ok());
  // The value alone is 1000 bytes, under 1200, yet it is refused, so the limit charges more than
  // the raw value bytes.
  EXPECT_EQ(ParseMultipartForm(body, "b", 1200).error(), "multipart: message too large");
  // Many empty parts cost their bookkeeping even without bytes of their own.
  std::string many;
  // Each pass adds a delimiter, an empty header block and an empty body: 100 parts in about a
  // thousand bytes, still refused under a 10000 limit.
  for (int i = 0; i < 100; ++i) many += "--b\r\n\r\n\r\n";
  many += "--b--";
  EXPECT_EQ(ParseMultipartForm(many, "b", 10000).error(), "multipart: message too large");
}

// A bare "boundary" with no "=" fails the media-type parse and is reported as not multipart. A
// missing or empty boundary gets its own error.
TEST(MultipartTest, RequestChecks) {
  EXPECT_EQ(ParseMultipartRequest("application/json", "").error(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(ParseMultipartRequest("multipart/form-data; boundary", "").error(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(ParseMultipartRequest("multipart/form-data", "").error(),
            "no multipart boundary param in Content-Type");
  EXPECT_EQ(ParseMultipartRequest("multipart/form-data; boundary=\"\"", "").error(),
            "no multipart boundary param in Content-Type");
}

}  // namespace
}  // namespace platform::http
