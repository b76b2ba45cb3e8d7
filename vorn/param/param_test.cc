/*
 * Tests declared parameters: how param<T>::Parse turns the texts collected under a normalised name
 * into typed values, defaults, required-value messages and checker messages. ParseAs passes texts
 * under the parameter's own name and joins the returned messages into one rendering separated by "
 * | ", so each expectation reads as the text a client would see. Conversion failures, including
 * those a checker raises, are trapped inside Parse and come back as one "is not valid" message
 * with no values.
 */
#include "vorn/param/param.h"

#include <gtest/gtest.h>

namespace vorn::param {
namespace {

// The name is trimmed and lowered, so " ID " becomes "id"; a new parameter is optional, with no
// default and no rules.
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
  // Integer texts take their base from the prefix: 0x1F is 31, 010 is octal 8, 1_000 allows an
  // underscore, and 09 fails as octal. One bad text among several discards every value, and an
  // empty text with no default gives 0.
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
    // The unrelated name shows that only the parameter's own key is read.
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

namespace vorn::param {
namespace {

// The texts a parameter of type T converts `texts` to, or the failure message's rendering.
template <class T>
std::pair<std::vector<T>, std::string> ParseAs(const param<T>& p, std::vector<std::string> texts) {
  // The texts sit under p.Name(), which is already normalised, so the lookup in Parse finds them.
  internal::Values values{{p.Name(), std::move(texts)}};
  auto [converted, messages] = p.Parse(values);
  std::vector<T> got;
  for (const internal::Any& v : converted) got.push_back(*v.As<T>());
  std::string mesg;
  for (const ParametricMessage& m : messages) {
    if (!mesg.empty()) mesg += " | ";
    mesg += internal::Sprint(m.Text, m.Args, false);
  }
  return {got, mesg};
}

TEST(ParamConvertTest, NarrowIntegers) {
  struct Case {
    const char* text;
    std::int64_t want;
    const char* reason;  // nullptr: accepted
  };
  // Narrow types are parsed at 64 bits first, so 128 and -129 parse and are then refused with the
  // type's own range text, while x fails in the parser itself.
  const Case i8[] = {{"127", 127, nullptr},
                     {"-128", -128, nullptr},
                     {"0x7f", 127, nullptr},
                     {"128", 0, "int8 out of range"},
                     {"-129", 0, "int8 out of range"},
                     {"x", 0, "strconv.ParseInt: parsing \"x\": invalid syntax"}};
  param<std::int8_t> p8("n");
  for (const Case& c : i8) {
    SCOPED_TRACE(c.text);
    auto [got, mesg] = ParseAs(p8, {c.text});
    if (c.reason == nullptr) {
      EXPECT_EQ(got, std::vector<std::int8_t>{static_cast<std::int8_t>(c.want)});
      EXPECT_EQ(mesg, "");
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(mesg, std::string("argument 'n' is not valid (") + c.reason + ")");
    }
  }
  EXPECT_EQ(ParseAs(param<std::int16_t>("n"), {"32768"}).second,
            "argument 'n' is not valid (int16 out of range)");
  EXPECT_EQ(ParseAs(param<std::int32_t>("n"), {"-2147483648"}).first,
            std::vector<std::int32_t>{INT32_MIN});
  EXPECT_EQ(ParseAs(param<std::int32_t>("n"), {"2147483648"}).second,
            "argument 'n' is not valid (int32 out of range)");
}

TEST(ParamConvertTest, UnsignedIntegers) {
  // 0b11 is binary 3 and an empty text gives 0; -1 fails the unsigned parser's syntax check rather
  // than a range check.
  EXPECT_EQ(ParseAs(param<std::uint8_t>("n"), {"255", "0b11", ""}).first,
            (std::vector<std::uint8_t>{255, 3, 0}));
  EXPECT_EQ(ParseAs(param<std::uint8_t>("n"), {"256"}).second,
            "argument 'n' is not valid (uint8 out of range)");
  EXPECT_EQ(ParseAs(param<std::uint16_t>("n"), {"65536"}).second,
            "argument 'n' is not valid (uint16 out of range)");
  EXPECT_EQ(ParseAs(param<std::uint32_t>("n"), {"4294967296"}).second,
            "argument 'n' is not valid (uint32 out of range)");
  EXPECT_EQ(ParseAs(param<std::uint64_t>("n"), {"18446744073709551615"}).first,
            std::vector<std::uint64_t>{UINT64_MAX});
  EXPECT_EQ(ParseAs(param<std::uint64_t>("n"), {"-1"}).second,
            "argument 'n' is not valid (strconv.ParseUint: parsing \"-1\": invalid syntax)");
  EXPECT_EQ(ParseAs(param<std::uint64_t>("n"), {"18446744073709551616"}).second,
            "argument 'n' is not valid (strconv.ParseUint: parsing \"18446744073709551616\": "
            "value out of range)");
}

TEST(ParamConvertTest, FloatsFlagsAndTexts) {
  // 0x1p-2 is a hexadecimal float, 1 times 2 to the power -2, giving 0.25. 1e400 overflows double
  // in the parser, while 3.5e38 fits a double but exceeds float's largest finite value of about
  // 3.4028e38, and -inf falls below its negative.
  EXPECT_EQ(ParseAs(param<double>("f"), {"1.5", "", "0x1p-2"}).first,
            (std::vector<double>{1.5, 0, 0.25}));
  EXPECT_EQ(ParseAs(param<double>("f"), {"1e400"}).second,
            "argument 'f' is not valid (strconv.ParseFloat: parsing \"1e400\": value out of "
            "range)");
  EXPECT_EQ(ParseAs(param<float>("f"), {"3.4e38"}).first, std::vector<float>{3.4e38f});
  EXPECT_EQ(ParseAs(param<float>("f"), {"3.5e38"}).second,
            "argument 'f' is not valid (float32 out of range)");
  EXPECT_EQ(ParseAs(param<float>("f"), {"-inf"}).second,
            "argument 'f' is not valid (float32 out of range)");

  // An empty text sets a flag; yes is not one of the accepted spellings.
  EXPECT_EQ(ParseAs(param<bool>("b"), {"", "1", "T", "True", "0", "f", "FALSE"}).first,
            (std::vector<bool>{true, true, true, true, false, false, false}));
  EXPECT_EQ(ParseAs(param<bool>("b"), {"yes"}).second,
            "argument 'b' is not valid (strconv.ParseBool: parsing \"yes\": invalid syntax)");

  // Empty texts give no value; the rest are kept as sent.
  EXPECT_EQ(ParseAs(param<std::string>("s"), {"", " a%d ", ""}).first,
            std::vector<std::string>{" a%d "});
}

TEST(ParamParseTest, DefaultsAndRequired) {
  param<std::int64_t> with_default("n");
  // With default 42, an absent name gives 42, an empty text also converts to 42, and 3 stays 3.
  with_default.WithDefault(42);
  EXPECT_EQ(ParseAs(with_default, {}).first, std::vector<std::int64_t>{42});
  EXPECT_EQ(ParseAs(with_default, {"", "3"}).first, (std::vector<std::int64_t>{42, 3}));
  // Default() renders the value with %v, giving the text 42.
  EXPECT_EQ(*with_default.Default(), "42");

  // The name is normalised before it enters the missing-value message.
  param<std::int64_t> required(" N ");
  required.Require();
  EXPECT_EQ(ParseAs(required, {}).second, "missing required argument 'n'");
  param<std::string> required_text("s");
  required_text.Require();
  EXPECT_EQ(ParseAs(required_text, {""}).second, "missing required argument 's'")
      << "an empty text gives no value, so a required text is still missing";
}

TEST(ParamParseTest, CheckersRunInOrderAndMayReplace) {
  param<std::int64_t> p("n");
  int clamps = 0;
  // The first checker runs once per value, replacing -4 with 0 and passing.
  p.WithChecker({[&](const std::int64_t& v) -> CheckResult<std::int64_t> {
                   ++clamps;
                   if (v < 0) return {std::int64_t{0}, "", {}};  // normalise, pass
                   return {};
                 },
                 "",
                 {}});
  p.WithChecker({[](const std::int64_t& v) -> CheckResult<std::int64_t> {
                   if (v > 10)
                     return {std::nullopt,
                             "value (%[2]v) greater than max (%[3]v)",
                             {internal::Any(v), internal::Any(10)}};
                   return {};
                 },
                 "value at most %d",
                 {internal::Any(10)}});
  // The replacement reaches the later checker and the converted values.
  auto [ok, ok_mesg] = ParseAs(p, {"-4", "7"});
  EXPECT_EQ(ok, (std::vector<std::int64_t>{0, 7}));
  EXPECT_EQ(ok_mesg, "");
  EXPECT_EQ(clamps, 2);

  // A rule text comes first, then the checker's own message with the name appended.
  auto [refused, mesg] = ParseAs(p, {"3", "1234"});
  // 1234 exceeds 10. The rule renders with its own argument as "value at most 10", then the
  // checker's message gets the arguments n, 1234, 10, so %[2]v is 1234, %[3]v is 10 and the
  // appended %[1]s is n. The values still come back, so callers go by the messages.
  EXPECT_EQ(mesg, "value at most 10 | value (1234) greater than max (10) (arg: n)");
  EXPECT_EQ(refused, (std::vector<std::int64_t>{3, 1234}));

  // A checker without a rule gives one message; one that raises is trapped like a
  // conversion failure.
  param<std::int64_t> odd("n");
  odd.WithChecker({[](const std::int64_t& v) -> CheckResult<std::int64_t> {
                     if (v % 2 == 0) return {std::nullopt, "'%[2]v' is even", {internal::Any(v)}};
                     return {};
                   },
                   "",
                   {}});
  // 1 passes and 4 is refused; with no rule the checker gives only its own message.
  EXPECT_EQ(ParseAs(odd, {"1", "4"}).second, "'4' is even (arg: n)");
  param<std::int64_t> raising("n");
  raising.WithChecker(
      {[](const std::int64_t&) -> CheckResult<std::int64_t> { trisk::Raise("checker broke"); },
       "",
       {}});
  // Parse traps the raise as it does a conversion failure, so no values come back.
  auto [none, raised] = ParseAs(raising, {"1"});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(raised, "argument 'n' is not valid (checker broke)");
}

TEST(ParamParseTest, CheckerValidateOnNothing) {
  checker<std::int64_t> never_called{[](const std::int64_t&) -> CheckResult<std::int64_t> {
                                       ADD_FAILURE() << "called without values";
                                       return {};
                                     },
                                     "",
                                     {}};
  std::vector<std::int64_t> none;
  // Validate returns before calling the check when there are no values, and a default checker with
  // an empty function passes anything.
  EXPECT_EQ(never_called.Validate(none).first, "");
  checker<std::int64_t> no_func;
  std::vector<std::int64_t> one{1};
  EXPECT_EQ(no_func.Validate(one).first, "");
}

}  // namespace
}  // namespace vorn::param
