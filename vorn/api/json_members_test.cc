/*
 * Table tests for reading a JSON body's members, its visiting form, deep nesting, and the texts
 * that a member's raw JSON stands for.
 */
#include "vorn/api/json_members.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::api::jsonbody {
namespace {

TEST(JSONMembersTest, FirstValueMustBeAnObject) {
  struct Case {
    const char* body;
    bool empty;
    bool fails;
    std::vector<std::pair<std::string, std::string>> members;
  };
  const Case cases[] = {
      {"", true, false, {}},
      {" \r\n\t", true, false, {}},
      {"{}", false, false, {}},
      {R"( {"a" : 1 , "b":"}]\"" ,"c":[1,{"d":"["}],"\u0041":null} tail {)",
       false,
       false,
       {{"a", "1"}, {"b", R"("}]\"")"}, {"c", R"([1,{"d":"["}])"}, {"A", "null"}}},
      {R"({"a":1}{"b":2})", false, false, {{"a", "1"}}},
      {"[1,2]", false, true, {}},
      {"null", false, true, {}},
      {"\"x\"", false, true, {}},
      {"12", false, true, {}},
      {"{\"a\":", false, true, {}},
      {"{\"a\" 1}", false, true, {}},
      {"{\"a\":1,}", false, true, {}},
      {"[[[[[[[[[[[[[[[[[[[[", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JSONMembers got = ReadJSONMembers(c.body);
    EXPECT_EQ(got.empty_body, c.empty);
    EXPECT_EQ(!got.error.empty(), c.fails) << got.error;
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [name, raw] : got.members) members.emplace_back(name, std::string(raw));
    EXPECT_EQ(members, c.members);
    // The visiting form sees the same members, and none of a body that fails.
    std::vector<std::pair<std::string, std::string>> visited;
    // The same body is run through VisitJSONMembers to check that it calls visit once per member,
    // in body order, and never for a body that fails.
    JSONMembers visit = VisitJSONMembers(c.body, [&](std::string name, std::string_view raw) {
      visited.emplace_back(std::move(name), std::string(raw));
    });
    EXPECT_EQ(visit.error, got.error);
    EXPECT_TRUE(visit.members.empty());
    EXPECT_EQ(visited, c.members);
  }
}

TEST(JSONMembersTest, DeepNestingIsRefusedWithoutRecursion) {
  // A member value of 200000 nested arrays; ScanValue counts depth instead of recursing, so the
  // raw text of all 400000 brackets comes back whole.
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  JSONMembers got = ReadJSONMembers(deep);
  ASSERT_EQ(got.members.size(), 1u) << got.error;
  EXPECT_EQ(got.members[0].second.size(), 400000u);
}

TEST(JSONMembersTest, MemberTexts) {
  struct Case {
    const char* raw;
    std::vector<std::string> want;
  };
  // A string with escapes goes through the JSON reader; an unreadable one such as "\xff" or an
  // unclosed quote is kept as sent, and an array mixing strings with numbers is kept raw.
  const Case cases[] = {
      {R"("a\"b\u00e9")", {"a\"b\xc3\xa9"}},
      {R"("plain text")", {"plain text"}},
      {R"("")", {""}},
      {"\"\xc3\xa9\"", {"\xc3\xa9"}},
      {"\"\xff\"", {"\"\xff\""}},  // not UTF-8: not a text, kept as sent
      {R"("open)", {R"("open)"}},
      {"null", {""}},
      {"[]", {}},
      {R"(["1",null,"2"])", {"1", "", "2"}},
      {R"(["1",2])", {R"(["1",2])"}},
      {"5", {"5"}},
      {"-0.5e3", {"-0.5e3"}},
      {"true", {"true"}},
      {R"({"x":"y"})", {R"({"x":"y"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(MemberTexts(c.raw), c.want);
  }
}

}  // namespace
}  // namespace vorn::api::jsonbody
