/*
 * Tests the reply type: Emit writing a JSON document to a fake response writer, the compact String
 * form, Error text, mime type, and UnmarshalJSON reading a document back, plus the helpers Num,
 * MapReply and StatusText. Each table test builds replies with the public vorn::Reply and
 * vorn::RawReply builders and then checks the internal::Reply they give. The Emit tests inspect
 * the writer's recorded body, write count, header calls and headers, so they rely on Emit making
 * one write and leaving the status alone.
 */
#include "vorn/internal/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "vorn/internal/fake_response_writer.h"
#include "vorn/internal/printer.h"
#include "vorn/reply.h"

namespace vorn::internal {
namespace {

using ::testing::HasSubstr;
using vorn::testing::FakeResponseWriter;

TEST(JSONReplyTest, EmitWritesTheIndentedDocumentInOneWrite) {
  struct Case {
    const char* name;
    internal::Reply reply;
    const char* body;
  };
  Case cases[] = {
      {"code only", vorn::Reply(200), "{\n    \"code\": 200\n}\n"},
      {"empty text data and message", vorn::Reply(500).WithData("").WithHelp("boom"),
       "{\n    \"code\": 500,\n    \"data\": \"\",\n    \"mesg\": \"boom\"\n}\n"},
      {"empty message gives no mesg", vorn::Reply(200).WithHelp(""), "{\n    \"code\": 200\n}\n"},
      {"null data is none", vorn::Reply(200).WithData(nullptr), "{\n    \"code\": 200\n}\n"},
      {"markup characters escaped", vorn::Reply(400).WithHelp("a<b>&c"),
       "{\n    \"code\": 400,\n    \"mesg\": \"a\\u003cb\\u003e\\u0026c\"\n}\n"},
      {"empty list and object",
       vorn::Reply(200).WithData(
           nlohmann::json{{"l", nlohmann::json::array()}, {"o", nlohmann::json::object()}}),
       "{\n    \"code\": 200,\n    \"data\": {\n        \"l\": [],\n        \"o\": {}\n    }\n}\n"},
      {"message rendered as a format", vorn::Reply(200).WithHelp("100%% of %d", 3),
       "{\n    \"code\": 200,\n    \"mesg\": \"100% of 3\"\n}\n"},
      {"message without arguments is still a format",
       vorn::Reply(507).WithHelp("disk 99%% full, %d"),
       "{\n    \"code\": 507,\n    \"mesg\": \"disk 99% full, %!d(MISSING)\"\n}\n"},
      {"chinese kept as it is", vorn::Reply(404).WithHelp("未找到摄像头"),
       "{\n    \"code\": 404,\n    \"mesg\": \"未找到摄像头\"\n}\n"},
      {"bytes data written as base64", vorn::Reply(200).WithData(Bytes{'h', 'i'}),
       "{\n    \"code\": 200,\n    \"data\": \"aGk=\"\n}\n"},
      {"ordered data keeps its member order",
       vorn::Reply(200).WithOrderedData(
           nlohmann::ordered_json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}),
       "{\n    \"code\": 200,\n    \"data\": {\n        \"z\": 1,\n        \"a\": {\n"
       "            \"y\": 2,\n            \"b\": 3\n        }\n    }\n}\n"},
      {"ordered null data is none", vorn::Reply(200).WithOrderedData(nullptr),
       "{\n    \"code\": 200\n}\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponseWriter w;
    c.reply.Emit(w);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.writes, 1);
    EXPECT_EQ(w.write_header_calls, 0);  // the status stays whatever the response has
    // status() reads 200 here although nothing called WriteHeader, so 200 is what the fake writer
    // reports when no status was set.
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  }
}

// A Content-Type added before Emit is replaced rather than joined, leaving one value. The earlier
// WriteHeader(201) survives because Emit sets no status of its own.
TEST(JSONReplyTest, EmitReplacesEarlierHeaderValuesAndKeepsAnEarlierStatus) {
  FakeResponseWriter w;
  w.header().Add("Content-Type", "text/html");
  w.WriteHeader(201);
  vorn::Reply(200).Emit(w);
  EXPECT_EQ(*w.header().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.status(), 201);
}

// NaN cannot be written as JSON, so Emit stops before writing: no write call and an empty body,
// rather than part of a document.
TEST(JSONReplyTest, UnwritableDataWritesNothing) {
  FakeResponseWriter w;
  vorn::Reply(200).WithData(nlohmann::json(std::nan(""))).Emit(w);
  EXPECT_EQ(w.writes, 0);
  EXPECT_EQ(w.body, "");
}

// With the writer failing, Emit still makes its one write attempt and returns normally.
TEST(JSONReplyTest, WriteFailureDoesNotRaise) {
  FakeResponseWriter w;
  w.fail_writes = true;
  vorn::Reply(200).Emit(w);  // reported on standard error only
  EXPECT_EQ(w.writes, 1);
}

// Mesg renders the stored format and arguments each time it is called, so a localizer set later
// changes the result: plain 1234 without one, grouped 1,234 under both zh-Hans and en.
TEST(ReplyTest, MesgRendersWithThePrinterSetAfterTheMessage) {
  internal::Reply r = vorn::Reply(200).WithHelp("node %d of %v", 1234, 5678);
  EXPECT_EQ(r.Mesg(), "node 1234 of 5678");
  r.WithLocalizer(NewPrinter("zh-Hans"));
  EXPECT_EQ(r.Mesg(), "node 1,234 of 5,678");
  r.WithLocalizer(NewPrinter("en"));
  EXPECT_EQ(r.Mesg(), "node 1,234 of 5,678");
}

// String gives the compact one-line form. A raw reply shows code, mesg, mime and raw:true but
// leaves data out, and a JSON reply whose data cannot be written gives the error text instead of a
// document.
TEST(ReplyTest, StringAndMarshalJSON) {
  struct Case {
    const char* name;
    internal::Reply reply;
    const char* text;
  };
  Case cases[] = {
      {"json", vorn::Reply(404).WithData(nlohmann::json::array({1, 2})).WithHelp("x<y"),
       R"({"code":404,"data":[1,2],"mesg":"x\u003cy"})"},
      {"json without message", vorn::Reply(200).WithData(""), R"({"code":200,"data":""})"},
      {"raw", vorn::RawReply(404).WithHelp("Not Found").WithMimeType("text/csv"),
       R"({"code":404,"mesg":"Not Found","mime":"text/csv","raw":true})"},
      {"raw without mime", vorn::RawReply(200).WithData("abc"), R"({"code":200,"raw":true})"},
      {"unwritable", vorn::Reply(200).WithData(nlohmann::json(INFINITY)),
       "json: unsupported value: +Inf"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.String(), c.text);
  }
}

TEST(ReplyTest, ErrorUsesTheMessageOrTheReasonPhrase) {
  EXPECT_EQ(vorn::Reply(404).Error(), "HTTP/404 Not Found");
  EXPECT_EQ(vorn::Reply(501).Error(), "HTTP/501 Not Implemented");
  // 599 has no reason phrase, so StatusText gives an empty string and the text ends after the
  // space.
  EXPECT_EQ(vorn::Reply(599).Error(), "HTTP/599 ");
  EXPECT_EQ(vorn::Reply(503).WithHelp("camera %d offline", 7).Error(), "HTTP/503 camera 7 offline");
}

// A JSON reply reports application/json whatever WithMimeType set; a raw reply reports its own
// mime type, which is empty until one is set.
TEST(ReplyTest, MimeType) {
  EXPECT_EQ(vorn::Reply(200).WithMimeType("text/csv").MimeType(), "application/json");
  EXPECT_EQ(vorn::RawReply(200).MimeType(), "");
  EXPECT_EQ(vorn::RawReply(200).WithMimeType("text/csv").MimeType(), "text/csv");
}

TEST(ReplyTest, UnmarshalJSONReadsADocument) {
  internal::Reply r = vorn::Reply(0).WithHelp("old");
  // A code of 200.7 is truncated to 200, a mesg that is not a text leaves the old message in
  // place, and the data member is kept as a json value.
  ASSERT_FALSE(r.UnmarshalJSON(R"({"code":200.7,"mesg":5,"data":{"a":[1]}})"));
  EXPECT_EQ(r.Code(), 200);
  EXPECT_EQ(r.Mesg(), "old");
  EXPECT_EQ(std::get<nlohmann::json>(r.Data()), nlohmann::json({{"a", {1}}}));

  // On this second read the absent data member clears the earlier data to monostate, and -1.5
  // truncates toward zero to -1.
  ASSERT_FALSE(r.UnmarshalJSON(R"({"code":-1.5,"mesg":"new"})"));
  EXPECT_EQ(r.Code(), -1);
  EXPECT_EQ(r.Mesg(), "new");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data()));
}

TEST(ReplyTest, UnmarshalJSONTakesNestedData) {
  // 1000 levels with the document itself.
  const std::string nested = std::string(999, '[') + std::string(999, ']');
  internal::Reply r = vorn::Reply(0);
  // Brackets inside texts do not count.
  ASSERT_FALSE(r.UnmarshalJSON(R"({"code":200,"data":)" + nested + R"(,"mesg":"\"[{"})"));
  EXPECT_EQ(r.Code(), 200);
  EXPECT_EQ(r.Mesg(), "\"[{");
  // String writes the data back unchanged, so all 999 nested lists survive the round trip.
  EXPECT_EQ(r.String(), R"({"code":200,"data":)" + nested + R"(,"mesg":"\"[{"})");
}

TEST(ReplyTest, UnmarshalJSONFailuresLeaveTheReplyUnchanged) {
  struct Case {
    std::string doc;
    const char* error;  // a part of the error text
  };
  // In the first case, 1000 brackets inside data plus the outer object make 1001 levels, one more
  // than the depth accepted in the test above, so depth alone decides it.
  const Case cases[] = {
      // Too deep to copy and write safely, however well-formed.
      {R"({"code":200,"data":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
       "json: exceeded max depth"},
      {R"({"code":200,"data":{"a":)" + std::string(100000, '[') + "}", "json: exceeded max depth"},
      {R"({"code":"200"})", "reply.Unmarshal: code missing or invalid"},
      {R"({"mesg":"x"})", "reply.Unmarshal: code missing or invalid"},
      {R"({"code":null})", "reply.Unmarshal: code missing or invalid"},
      {"not json", "parse error"},
      {R"({"code":200} trailing)", "parse error"},
      {"[200]", "json: cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Each document is read into a reply with a known code, data and message, so the checks after
    // the error show that a failed read leaves all three untouched.
    internal::Reply r = vorn::Reply(418).WithData("keep").WithHelp("kept");
    trisk::Error err = r.UnmarshalJSON(c.doc);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr(c.error));
    EXPECT_EQ(r.Code(), 418);
    EXPECT_EQ(r.Mesg(), "kept");
    EXPECT_EQ(std::get<nlohmann::json>(r.Data()), "keep");
  }
}

// Num truncates fractions toward zero (200.9 to 200, -1.5 to -1) and clamps values beyond int64 to
// INT64_MAX or INT64_MIN, the largest uint64 included. Texts, flags, null and objects give 0 and
// an error.
TEST(NumTest, ConvertsNumbersAndRefusesTheRest) {
  struct Case {
    nlohmann::json value;
    std::int64_t want;
    bool ok;
  };
  const Case cases[] = {
      {200, 200, true},
      {-7, -7, true},
      {200.9, 200, true},
      {-1.5, -1, true},
      {nlohmann::json(18446744073709551615ull), INT64_MAX, true},
      {1e300, INT64_MAX, true},
      {-1e300, INT64_MIN, true},
      {"200", 0, false},
      {true, 0, false},
      {nullptr, 0, false},
      {nlohmann::json::object(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto [n, err] = Num(c.value);
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_THAT(err.Text(), ::testing::StartsWith("Num: cannot cast '"));
    }
  }
}

// data appears whenever the optional holds a value, even an empty text, while mesg appears only
// when the message is not empty.
TEST(MapReplyTest, MembersPresentOnlyWhenSet) {
  EXPECT_EQ(MapReply(200, std::nullopt, ""), nlohmann::ordered_json({{"code", 200}}));
  EXPECT_EQ(MapReply(400, nlohmann::ordered_json(""), "bad"),
            nlohmann::ordered_json({{"code", 400}, {"data", ""}, {"mesg", "bad"}}));
}

// Codes without a reason phrase, such as 0 and 299, give an empty string.
TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(0), "");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace vorn::internal
