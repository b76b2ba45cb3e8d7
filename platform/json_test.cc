/*
 * Tests WriteJSON and ReadJSON. The writer must escape markup characters and line separators, keep
 * object members in order, and refuse non-finite numbers with a named error. The reader must
 * accept exactly one document and refuse nesting beyond its depth limit before parsing.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

TEST(WriteJSONTest, Table) {
  struct Case {
    const char* name;
    nlohmann::json value;
    int indent;
    const char* want;
  };
  // Plain nlohmann::json sorts keys, so "keys sorted" expects code, data, mesg. Invalid UTF-8
  // becomes the three bytes of U+FFFD, while Chinese text stays unescaped.
  const Case cases[] = {
      {"markup escaped",
       {{"m", "<a href=\"x\">&</a>"}},
       0,
       R"({"m":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"},
      {"keys sorted",
       {{"mesg", "m"}, {"code", 1}, {"data", nullptr}},
       0,
       R"({"code":1,"data":null,"mesg":"m"})"},
      {"line separators escaped", "a\u2028b\u2029c", 0, R"("a\u2028b\u2029c")"},
      {"chinese kept", "中文", 0, "\"中文\""},
      {"control characters", "a\nb\x01", 0, R"("a\nb\u0001")"},
      {"invalid utf-8 replaced", "a\xff", 0, "\"a\xEF\xBF\xBD\""},
      {"indented",
       {{"code", 200}, {"data", {{"l", nlohmann::json::array()}}}},
       4,
       "{\n    \"code\": 200,\n    \"data\": {\n        \"l\": []\n    }\n}"},
      {"empty object indented", nlohmann::json::object(), 4, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> out = WriteJSON(c.value, c.indent);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(WriteJSONTest, OrderedObjectsKeepTheirMemberOrder) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["node"] = 3;
  record["name"] = "<a>";
  record["conn"] = false;
  // Wrapping the record in an array puts its members eight spaces deep, and they keep their
  // insertion order: node, name, conn.
  const Result<std::string> out = WriteJSON(nlohmann::ordered_json::array({record}), 4);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out,
            "[\n    {\n        \"node\": 3,\n        \"name\": \"\\u003ca\\u003e\",\n"
            "        \"conn\": false\n    }\n]");
  // The ordered overload refuses NaN the same way.
  record["bad"] = std::nan("");
  const Result<std::string> bad = WriteJSON(record, 0);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "json: unsupported value: NaN");
}

TEST(WriteJSONTest, RefusesNumbersJSONCannotCarry) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    nlohmann::json value;
    const char* error;
  };
  // The second case hides -Inf in an array inside an object, and the search must reach it through
  // both containers.
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {{{"a", {1, -kInf}}}, "json: unsupported value: -Inf"},
      {kInf, "json: unsupported value: +Inf"},
  };
  for (const Case& c : cases) {
    const Result<std::string> out = WriteJSON(c.value, 0);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(ReadJSONTest, ReadsOneDocument) {
  Result<nlohmann::json> v = ReadJSON(R"({"code": 200.5})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ((*v)["code"], 200.5);
  // Two documents in one text and empty text are both refused. Only a non-empty message is
  // required, since its wording comes from the reader.
  for (const char* bad : {"{} {}", ""}) {
    const Result<nlohmann::json> r = ReadJSON(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.error().empty()) << bad;
  }
}

TEST(ReadJSONTest, RefusesDocumentsNestedTooDeep) {
  struct Case {
    std::string text;
    bool ok;
  };
  // 1000 levels is the limit itself and passes, while 1001 fails. Brackets inside a string are not
  // counted, even after an escaped quote. An unterminated run of braces fails on depth before any
  // parse.
  const Case kCases[] = {
      {std::string(1000, '[') + std::string(1000, ']'), true},
      {std::string(1001, '[') + std::string(1001, ']'), false},
      {"[\"" + std::string(5000, '[') + "\"]", true},      // brackets inside a text
      {"[\"\\\"" + std::string(5000, '{') + "\"]", true},  // after an escaped quote
      {std::string(200000, '{'), false},                   // unterminated, never parsed
  };
  for (const Case& c : kCases) {
    const Result<nlohmann::json> v = ReadJSON(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text.substr(0, 20);
    if (!c.ok) {
      EXPECT_EQ(v.error(), "json: exceeded max depth");
    }
  }
}

}  // namespace
}  // namespace platform
