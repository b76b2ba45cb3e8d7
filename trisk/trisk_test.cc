/*
 * Tests the raise-and-trap API by what a trap hands back: the text, identity and errno of the
 * raised Error. Most cases run an operation through RaisedText, which traps it with a handler and
 * records the raised text. Identity and errno checks trap into an Error variable with Catch(got,
 * op) instead, and one test catches Raised directly, as a trap other than Catch would.
 * Table-driven tests print each case's name on failure.
 */
#include "trisk/trisk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>

// Outside namespace trisk on purpose: trisk's frames are left out of traces.
namespace trisk_test {
namespace {

using trisk::Assert;
using trisk::Ensure;
using trisk::Error;
using trisk::Raised;

// What op raised, or "<none>" when it returned normally.
std::string RaisedText(const std::function<void()>& op) {
  std::string got = "<none>";
  trisk::Catch(
      [&](Error e) {
        if (e) got = e.Text();
        return Error();
      },
      op);
  return got;
}

TEST(AssertTest, RaisedTexts) {
  const Error e = Error::New("disk gone");
  // "false with percent text" shows that a single message text is taken as it stands, never as a
  // format; "none error with message" returns before any formatting.
  const struct {
    const char* name;
    std::function<void()> op;
    std::string want;
  } cases[] = {
      {"nullptr", [] { Assert(nullptr); }, "<none>"},
      {"true", [] { Assert(true); }, "<none>"},
      {"none error", [] { Assert(Error()); }, "<none>"},
      {"none error with message", [] { Assert(Error(), "never %s", "seen"); }, "<none>"},
      {"false", [] { Assert(false); }, "assertion failed"},
      {"false with format", [] { Assert(false, "want %d", 3); }, "want 3"},
      {"false with percent text", [] { Assert(false, "100%d sure"); }, "100%d sure"},
      {"false with empty text", [] { Assert(false, ""); }, ""},
      {"error with format", [&] { Assert(e, "open %s", "a.tar"); }, "open a.tar"},
      {"int", [] { Assert(42); }, "trisk:assert(): expect <error> or <bool>, got <int>"},
      {"text", [] { Assert(std::string("x")); },
       "trisk:assert(): expect <error> or <bool>, got <std::string>"},
  };
  for (const auto& c : cases) EXPECT_EQ(RaisedText(c.op), c.want) << c.name;
}

TEST(AssertTest, ErrorRaisesItselfUnlessMessageGiven) {
  const Error e = Error::New("disk gone");
  for (auto op :
       {std::function<void()>([&] { Assert(e); }), std::function<void()>([&] { Assert(e, ""); })}) {
    // Both forms raise e itself: Assert wraps an error only when the message text is not empty,
    // and equality compares the shared value, not the text.
    Error got;
    trisk::Catch(got, op);
    EXPECT_EQ(got, e);  // the very same error, not a copy of its text
  }
  Error got;
  trisk::Catch(got, [&] { Assert(e, "wrapped"); });
  EXPECT_NE(got, e);
  EXPECT_EQ(got.Text(), "wrapped");
}

// Shaped like a call's several results, with the error last; nullptr becomes a none Error through
// Error's nullptr constructor.
std::tuple<int, std::string, Error> Lookup(bool ok) {
  if (!ok) return {0, "", Error::New("lookup failed")};
  return {7, "seven", nullptr};
}

TEST(EnsureTest, RaisedTexts) {
  const struct {
    const char* name;
    std::function<void()> op;
    std::string want;
  } cases[] = {
      {"no values", [] { Ensure(); }, "trisk:ensure(): missing values"},
      {"false", [] { Ensure(1, false); }, "ensure not ok"},
      {"int last", [] { Ensure(1, 5); },
       "trisk:ensure(): last value must be of type bool or error"},
      {"error", [] { Ensure(1, Error::New("bad")); }, "bad"},
      {"tuple with error", [] { Ensure(Lookup(false)); }, "lookup failed"},
      {"none", [] { Ensure(1, nullptr); }, "<none>"},
      {"true", [] { Ensure(true); }, "<none>"},
      {"none error", [] { Ensure(1, Error()); }, "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(RaisedText(c.op), c.want) << c.name;
}

TEST(EnsureTest, ReturnsAllButLast) {
  // Ensure drops the checked last value: two values give a Vals of one, and Ensure(true) alone
  // gives an empty Vals.
  auto one = Ensure(std::string("x"), nullptr);
  static_assert(decltype(one)::size() == 1);
  EXPECT_EQ(std::get<0>(one.values()), "x");
  EXPECT_EQ(Ensure(true).size(), 0u);

  // Structured binding works through the std::tuple_size and std::tuple_element specialisations
  // and the member get<I>.
  auto [n, name] = Ensure(Lookup(true));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(name, "seven");
}

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

TEST(ScanTest, AssignsOrRaises) {
  int i = -1;
  std::string s = "untouched";
  double d = 0;
  std::shared_ptr<Base> base;

  // Three values minus the checked one leave two against one target; the count check runs before
  // any store, so i keeps -1.
  EXPECT_EQ(RaisedText([&] { Ensure(1, 2, nullptr).Scan(&i); }),
            "trisk:vals.scan(): number of arguments mismatch");
  EXPECT_EQ(i, -1);  // nothing assigned on a count mismatch

  EXPECT_EQ(RaisedText([&] { Ensure(std::string("t"), nullptr).Scan(&i); }),
            "trisk:vals.scan(): argument type mismatch");
  // Position 0 stores "a" into s, then position 1 (a string into an int) raises, so the earlier
  // store stays.
  EXPECT_EQ(RaisedText([&] { Ensure(std::string("a"), std::string("b"), nullptr).Scan(&s, &i); }),
            "trisk:vals.scan(): argument type mismatch");
  EXPECT_EQ(s, "a");  // the earlier position stays assigned

  // A non-pointer target is rejected by its type; a null pointer of the right type is rejected at
  // run time with the same text.
  EXPECT_EQ(RaisedText([&] { Ensure(3, nullptr).Scan(i); }),
            "trisk:vals.scan(): argument must be pointer");
  int* null_target = nullptr;
  EXPECT_EQ(RaisedText([&] { Ensure(3, nullptr).Scan(null_target); }),
            "trisk:vals.scan(): argument must be pointer");

  // 2.5f reaches the double through an arithmetic cast, and shared_ptr<Derived> reaches
  // shared_ptr<Base> by conversion; the trailing true is the checked value.
  EXPECT_EQ(
      RaisedText([&] { Ensure(5, 2.5f, std::make_shared<Derived>(), true).Scan(&i, &d, &base); }),
      "<none>");
  EXPECT_EQ(i, 5);
  EXPECT_EQ(d, 2.5);
  EXPECT_NE(std::dynamic_pointer_cast<Derived>(base), nullptr);
}

TEST(FirstErrorTest, PicksFirstThatIsNotNone) {
  const Error e1 = Error::New("one"), e2 = Error::New("two");
  EXPECT_EQ(trisk::FirstError(Error(), e1, e2), e1);
  EXPECT_EQ(trisk::FirstError(e2, e1), e2);
  EXPECT_FALSE(trisk::FirstError());
  // nullptr converts to a none Error, so only none values give none, as does an empty argument
  // list.
  EXPECT_FALSE(trisk::FirstError(Error(), nullptr));
}

TEST(RaiseTest, ValuesBecomeErrors) {
  EXPECT_EQ(RaisedText([] { trisk::Raise("plain text"); }), "plain text");
  EXPECT_EQ(RaisedText([] { trisk::Raise(12); }), "12");
  EXPECT_EQ(RaisedText([] { trisk::Raise(Error()); }), "trisk: raise of a none error");
  const Error fixed = Error::New("fixed");
  Error got;
  trisk::Catch(got, [&] { trisk::Raise(fixed); });
  EXPECT_EQ(got, fixed);
}

// The frames are captured at the throw, before unwinding, so the test body's frame is still
// listed; it lives outside namespace trisk and is not filtered.
TEST(RaisedTest, CarriesErrorAndFramesForOtherTraps) {
  bool caught = false;
  try {
    Assert(false, "boom");
  } catch (const Raised& r) {
    caught = true;
    EXPECT_EQ(r.error().Text(), "boom");
    EXPECT_STREQ(r.what(), "boom");
    EXPECT_FALSE(r.trace().empty());
    EXPECT_THAT(trisk::TraceEntries(r.trace()),
                testing::Contains(testing::HasSubstr(
                    "RaisedTest_CarriesErrorAndFramesForOtherTraps_Test::TestBody")));
  }
  EXPECT_TRUE(caught);
}

TEST(ErrorTest, IdentityAndNone) {
  const Error a = Error::New("same"), b = Error::New("same");
  const Error copy = a;
  EXPECT_EQ(a, copy);
  // Two errors made separately with the same text differ, since equality compares the shared value
  // pointer.
  EXPECT_NE(a, b);
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "");
  // "%d%%" with 5 formats to "5%".
  EXPECT_EQ(trisk::Errorf("%d%%", 5).Text(), "5%");
}

// A failed platform result raises with its errno, so a trap can tell what failed from the
// error itself; an error of no system call carries none.
TEST(CheckTest, RaisedErrorKeepsTheResultsErrno) {
  struct Case {
    const char* name;
    std::function<void()> op;
    const char* text;
    int errnum;
  };
  // Check copies the Fail errnum into the Error; an error from Raise of a text has none, so Errnum
  // is 0.
  const Case cases[] = {
      {"result", [] { (void)trisk::Check(platform::Result<int>(platform::Fail("full", 28))); },
       "full", 28},
      {"status", [] { trisk::Check(platform::Status(platform::Fail("gone", 2))); }, "gone", 2},
      {"no errno", [] { trisk::Check(platform::Status(platform::Fail("bad"))); }, "bad", 0},
      {"raise", [] { trisk::Raise("text"); }, "text", 0},
  };
  for (const Case& c : cases) {
    Error got;
    trisk::Catch(got, c.op);
    EXPECT_EQ(got.Text(), c.text) << c.name;
    EXPECT_EQ(got.Errnum(), c.errnum) << c.name;
  }
  EXPECT_EQ(Error().Errnum(), 0);
  EXPECT_EQ(Error::New("x", 5).Errnum(), 5);
}

}  // namespace
}  // namespace trisk_test
