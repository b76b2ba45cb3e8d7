/*
 * Checks PairSink against GroupedInNameOrder, a direct rendering of its rule, over names sharing
 * keys, starting from values that an earlier source left.
 */
#include "vorn/api/pair_sink.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::api {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The rule spelled out the long way: group by exact name, store the groups in name order,
// each replacing what its key held.
internal::Values GroupedInNameOrder(const Pairs& pairs, internal::Values out) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [name, value] : pairs) grouped[name].push_back(value);
  for (auto& [name, texts] : grouped) out[internal::Key(name)] = texts;
  return out;
}

TEST(PairSinkTest, GreatestExactNameGivesTheKeyItsTexts) {
  // Keys the pairs touch must be replaced and the rest kept, as "z" always is.
  const internal::Values earlier = {{"a", {"from headers"}}, {"z", {"kept"}}};
  struct Case {
    const char* name;
    Pairs pairs;
  } cases[] = {
      {"one name, values in order", {{"a", "1"}, {"a", "2"}, {"a", "3"}}},
      {"lower case wins over upper", {{"a", "1"}, {"A", "2"}, {"a", "3"}, {"A", "4"}}},
      {"upper case first", {{"A", "1"}, {"a", "2"}, {"A", "3"}}},
      {"trailing space sorts after the bare name", {{"a ", "1"}, {"a", "2"}, {" a", "3"}}},
      {"winner changes twice", {{" A", "1"}, {"A", "2"}, {"a", "3"}, {"a", "4"}, {"A", "5"}}},
      {"a name that is not its key wins alone", {{"B", "1"}, {"B", "2"}}},
      {"empty names and values", {{"", ""}, {"", "x"}, {"c", ""}}},
      {"many keys", {{"x", "1"}, {"Y", "2"}, {"x", "3"}, {"y", "4"}, {"Z", "5"}}},
  };
  // For example, with trailing spaces " a" < "a" < "a " in byte order, so "a " gives key "a" the
  // texts {"1"}; in "winner changes twice" " A", "A" and "a" each take over in turn and the last
  // "A" is dropped, leaving {"3","4"}.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairSink sink;
    for (const auto& [name, value] : c.pairs) sink.Add(name, value);
    internal::Values got = earlier;
    sink.StoreInto(got);
    EXPECT_EQ(got, GroupedInNameOrder(c.pairs, earlier));
    // Emptied: storing again changes nothing.
    internal::Values again = earlier;
    sink.StoreInto(again);
    EXPECT_EQ(again, earlier);
  }
}

}  // namespace
}  // namespace vorn::api
