/*
 * Tests the argument set: name normalisation by Key, typed reads, the error text for a value of
 * the wrong type, that a released set comes back from the pool empty, and the merged JSON from
 * String. Scoped returns each set to the shared pool when a test ends.
 */
#include "vorn/arg/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::arg {
namespace {

// Gives the set back to the pool when a test ends, whatever it asserted.
struct Scoped {
  Args* set = Acquire();
  ~Scoped() { set->Release(); }
};

TEST(KeyTest, TrimsAndLowers) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Key trims ordinary and full-width spaces, tabs and newlines, lowers letters including
  // non-ASCII ones, and leaves inner spaces as they are.
  const Case cases[] = {
      {" Id ", "id"}, {"X-ID", "x-id"}, {"\u3000ID\t\n", "id"},
      {"ÄBC", "äbc"}, {"", ""},         {"a b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::Key(c.in), c.want) << c.in;
}

TEST(ArgsTest, GetReadsTheFirstValueOfTheNormalisedName) {
  Scoped s;
  s.set->Set(" ID ", {internal::Any(std::int64_t{1}), internal::Any(std::int64_t{2})});
  EXPECT_EQ(Get<std::int64_t>(*s.set, "id"), 1);
  EXPECT_EQ(Get<std::int64_t>(*s.set, " Id"), 1);
  EXPECT_EQ(Gets<std::int64_t>(*s.set, "ID"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(Get<std::int64_t>(*s.set, "other"), 0);
  EXPECT_TRUE(Gets<std::int64_t>(*s.set, "other").empty());
  // A name stored with no values reads as absent.
  s.set->Set("empty", {});
  EXPECT_EQ(Get<std::int64_t>(*s.set, "empty"), 0);
}

TEST(ArgsTest, GetOfAnotherTypeRaises) {
  Scoped s;
  s.set->Set("id", {internal::Any(std::string("abc"))});
  trisk::Error err;
  trisk::Catch(err, [&] { Get<std::int64_t>(*s.set, "ID"); });
  ASSERT_TRUE(err);
  // The message names the normalised key "id", not the "ID" passed to Get.
  EXPECT_EQ(err.Text(), platform::Sprintf("arg.gets: type of 'id' is '%s', not '%s'",
                                          platform::TypeName<std::string>(),
                                          platform::TypeName<std::int64_t>()));
  // An extra is not a declared argument.
  s.set->SetExtras({{"x", {"1"}}});
  EXPECT_EQ(Get<std::int64_t>(*s.set, "x"), 0);
}

TEST(ArgsTest, ReleasedSetComesBackEmpty) {
  Args* a = Acquire();
  a->Set("id", {internal::Any(std::int64_t{5})});
  a->SetExtras({{"q", {"1"}}});
  a->WithLocalizer(internal::NewPrinter("zh-Hans"));
  a->Release();
  // The pool is shared by the whole process; drain until this set comes back.
  std::vector<Args*> taken;
  Args* b = nullptr;
  // Other sets may sit ahead of this one in the pool, so up to 1000 are taken, and every one of
  // them is released at the end.
  for (int i = 0; i < 1000 && b != a; ++i) {
    b = Acquire();
    taken.push_back(b);
  }
  ASSERT_EQ(b, a);
  EXPECT_EQ(b->Size(), 0u);
  EXPECT_TRUE(b->Context().empty());
  EXPECT_EQ(b->Extras(), nullptr);
  EXPECT_EQ(b->Localizer(), nullptr);
  EXPECT_EQ(Get<std::int64_t>(*b, "id"), 0);
  for (Args* t : taken) t->Release();
}

TEST(ArgsTest, StringMergesExtrasAndArgumentsByName) {
  Scoped s;
  EXPECT_EQ(s.set->String(), "{}");
  s.set->SetExtras({{"b", {"x<y"}}, {"id", {"abc"}}, {"a", {}}});
  s.set->Set("id", {internal::Any(std::int64_t{7})});
  EXPECT_EQ(s.set->String(), R"({"a":[],"b":["x\u003cy"],"id":[7]})");
}

TEST(ArgsTest, StringReportsAValueJSONCannotHold) {
  struct Opaque {
    std::string String() const { return "opaque"; }
  };
  Scoped s;
  s.set->Set("o", {internal::Any(Opaque{})});
  // Opaque has no JSON form, so String returns the writer's failure text instead of a document.
  EXPECT_THAT(s.set->String(), ::testing::StartsWith("json: unsupported type: "));
}

}  // namespace
}  // namespace vorn::arg
