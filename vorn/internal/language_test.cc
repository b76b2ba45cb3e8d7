#include "vorn/internal/language.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vorn/internal/printer.h"

namespace vorn::internal {
namespace {

platform::http::Request RequestWith(const char* accept, const char* query) {
  platform::http::Request r;
  r.method = "GET";
  r.path = "/api/vod";
  r.raw_query = query;
  if (accept != nullptr) r.header.Set("Accept-Language", accept);
  return r;
}

TEST(MatchPreferredLanguageTest, Table) {
  struct Case {
    const char* accept;  // nullptr: no header
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "", "en"},
      {"", "", "en"},
      {"fr", "", "en"},
      {"en", "", "en"},  // English has no catalog: only the fallback gives it
      {"en-US,en;q=0.9", "", "en"},
      {"zh-Hans", "", "zh-Hans"},
      {"zh-CN", "", "zh-Hans"},
      {"zh", "", "zh-Hans"},
      {"zh-Hans;q=0.9,fr", "", "zh-Hans"},
      {"fr;q=1,en;q=0.8,zh-Hans;q=0.1", "", "zh-Hans"},
      {"zh-Hans;q=abc", "", "en"},  // not a valid list
      {"zh-Hans;q=1.5", "", "en"},
      {"zh-Hans, !!!", "", "en"},  // one malformed item spoils the whole list
      {"zh-Hans, en-", "", "en"},
      {"zh_Hans", "", "en"},
      {"zh-Hans;q=", "", "en"},
      {"zh-Hans;q=0.", "", "en"},
      {"zh-Hans;x=1", "", "en"},
      {"fr, zh-Hans;q=0.5", "", "zh-Hans"},
      {"zh-Hans,,fr", "", "zh-Hans"},  // empty items are no items
      {"*, zh-Hans;q=0.2", "", "zh-Hans"},
      {" zh-Hans ; q=0.7 ", "", "zh-Hans"},
      {"zh-Hans;q=0", "", "en"},  // weight 0: not acceptable
      {"fr", "=zh-Hans", "zh-Hans"},  // the override replaces the header
      {nullptr, "=zh-Hans", "zh-Hans"},
      {"zh-Hans", "=fr", "en"},
      {"zh-Hans", "=", "zh-Hans"},  // an empty override leaves the header in force
      {"zh-Hans", "a=1&=&b=2", "zh-Hans"},
      {"fr", "x=1&=zh-CN&=fr", "zh-Hans"},  // the first value counts
      {"fr", "=zh%2DHans", "zh-Hans"},
      {"fr", "=zh-Hans;x", "en"},  // an item with ";" is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept ? c.accept : "<none>") + " ?" + c.query);
    EXPECT_EQ(MatchPreferredLanguage(RequestWith(c.accept, c.query)), c.want);
  }
}

TEST(PrinterTest, GroupsDigitsInBothLanguages) {
  for (const char* tag : {"en", "zh-Hans"}) {
    SCOPED_TRACE(tag);
    PrinterPtr p = NewPrinter(tag);
    EXPECT_EQ(p->Tag(), tag);
    EXPECT_EQ(p->Sprintf("node %d", 1234), "node 1,234");
    const std::vector<Any> args = {Any(-1234567), Any("abc")};
    EXPECT_EQ(p->Sprintf("%[1]v %[2]s %[1]d", std::span<const Any>(args)),
              "-1,234,567 abc -1,234,567");
  }
}

TEST(PrinterTest, UnreadableTagGivesEnglish) {
  EXPECT_EQ(NewPrinter("")->Tag(), "en");
  EXPECT_EQ(NewPrinter("!!")->Tag(), "en");
  EXPECT_EQ(NewPrinter("zh-Hans")->Tag(), "zh-Hans");
}

TEST(CatalogTest, SimplifiedChineseCatalogIsRegistered) {
  std::optional<Catalog> zh = LookupCatalog("zh-Hans");
  ASSERT_TRUE(zh.has_value());
  EXPECT_EQ(zh->size(), 42u);
  EXPECT_EQ(zh->at("argument '%[1]s' is not valid (%[2]v)"), "参数'%[1]s'的值非法（%[2]v）");
  EXPECT_EQ(zh->at("missing required argument '%s'"), "缺少必须参数'%s'");
  EXPECT_EQ(zh->at("Request failed due to a technical issue. Please retry later or contact "
                   "support."),
            "请求因技术问题失败。请稍后再试或联系支持。");
}

// Every translation must keep the placeholders of its key, or a message would lose or
// misplace its arguments.
TEST(CatalogTest, TranslationsKeepThePlaceholders) {
  auto placeholders = [](const std::string& s) {
    std::multiset<std::string> out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') continue;
      std::size_t j = i + 1;
      if (j < s.size() && s[j] == '[') j = s.find(']', j) + 1;
      out.insert(s.substr(i, j + 1 - i));
      i = j;
    }
    return out;
  };
  for (const auto& [key, value] : SimplifiedChineseCatalog()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(placeholders(key), placeholders(value));
    EXPECT_NE(key, value);
  }
}

TEST(CatalogTest, RegistrationReplacesAndExtendsTheMatcher) {
  registerLanguage("de", {{"one of: %s", "eins von: %s"}});
  registerLanguage("de", {{"one of: %s", "einer von: %s"}});
  EXPECT_EQ(LookupCatalog("de")->at("one of: %s"), "einer von: %s");
  EXPECT_EQ(MatchPreferredLanguage(RequestWith("de-AT", "")), "de");
  EXPECT_EQ(MatchPreferredLanguage(RequestWith("zh-CN", "")), "zh-Hans");
  EXPECT_EQ(MatchPreferredLanguage(RequestWith("fr", "")), "en");
}

TEST(MatchPreferredLanguageTest, OverrideSkipsUndecodablePairs) {
  // A bad escape or a ";" costs only its own pair; the next override value is taken.
  EXPECT_EQ(MatchPreferredLanguage(RequestWith("fr", "=%zz&=zh-Hans")), "zh-Hans");
  EXPECT_EQ(MatchPreferredLanguage(RequestWith("fr", "=x;y&=zh-Hans")), "zh-Hans");
  EXPECT_EQ(MatchPreferredLanguage(RequestWith("zh-Hans", "=%")), "zh-Hans");
  EXPECT_EQ(MatchPreferredLanguage(RequestWith("fr", "%3D=zh-Hans")), "en");
}

}  // namespace
}  // namespace vorn::internal
