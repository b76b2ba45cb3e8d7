#include "vorn/param/param.h"

#include <gtest/gtest.h>

namespace vorn::param {
namespace {

TEST(ParamTest, NewNormalisesTheName) {
  auto p = New<std::int64_t>(" ID ");
  EXPECT_EQ(p->Name(), "id");
  EXPECT_FALSE(p->Required());
  EXPECT_EQ(p->Default(), std::nullopt);
  EXPECT_TRUE(p->Rules(nullptr).empty());
  EXPECT_EQ(p->Type(), platform::TypeName<std::int64_t>());
}

TEST(ParamTest, ParseIntegers) {
  struct Case {
    std::vector<std::string> texts;  // empty: name absent
    std::vector<std::int64_t> want;
    const char* message_arg;  // nullptr: no message
  };
  const Case cases[] = {
      {{}, {}, nullptr},
      {{"5"}, {5}, nullptr},
      {{"1", "2"}, {1, 2}, nullptr},
      {{""}, {0}, nullptr},
      {{"-5", "0x1F", "1_000", "010"}, {-5, 31, 1000, 8}, nullptr},
      {{"9223372036854775807"}, {INT64_MAX}, nullptr},
      {{"abc"}, {}, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"1", "09"}, {}, "strconv.ParseInt: parsing \"09\": invalid syntax"},
      {{"9223372036854775808"},
       {},
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  auto p = New<std::int64_t>("id");
  for (const Case& c : cases) {
    internal::Values values{{"other", {"x"}}};
    if (!c.texts.empty()) values["id"] = c.texts;
    auto [converted, messages] = p->Parse(values);
    std::vector<std::int64_t> got;
    for (const internal::Any& v : converted) got.push_back(*v.As<std::int64_t>());
    EXPECT_EQ(got, c.want);
    if (c.message_arg == nullptr) {
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].Text, "argument '%[1]s' is not valid (%[2]v)");
      EXPECT_EQ(internal::Sprint(messages[0].Text, messages[0].Args, false),
                std::string("argument 'id' is not valid (") + c.message_arg + ")");
    }
  }
}

}  // namespace
}  // namespace vorn::param
