/*
 * Table tests of FileSet::Open over a two-file set made in the test, of the embedded player files,
 * and of UnsafeName. Each refused Open case checks the exact error text, which tells which of the
 * two errors a name gets.
 */
#include "station/home.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace station {
namespace {

using namespace std::string_view_literals;

TEST(FileSetTest, OpensFilesAndRefusesNamesItDoesNotTake) {
  const std::array<player::File, 2> files = {{{"player/a.js", "alpha"}, {"player/sub/b", "beta"}}};
  const FileSet set(files);
  struct Case {
    std::string_view name;
    const char* data;  // nullptr: fails with `error`
    const char* error;
  };
  // A name with an empty, "." or ".." element, or with a leading or trailing "/", is "invalid
  // argument" even though "player/a.js" exists.
  const Case cases[] = {
      {"player/a.js", "alpha", ""},
      {"player/sub/b", "beta", ""},
      {"player/missing.js", nullptr, "open player/missing.js: file does not exist"},
      {"player/a.js/", nullptr, "open player/a.js/: invalid argument"},
      {"player/", nullptr, "open player/: invalid argument"},
      {"/player/a.js", nullptr, "open /player/a.js: invalid argument"},
      {"player//a.js", nullptr, "open player//a.js: invalid argument"},
      {"player/./a.js", nullptr, "open player/./a.js: invalid argument"},
      {"player/sub/../a.js", nullptr, "open player/sub/../a.js: invalid argument"},
      {"", nullptr, "open : invalid argument"},
      {"player/a.js\0x"sv, nullptr, nullptr},  // the NUL makes the error text checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    platform::Result<std::string_view> got = set.Open(c.name);
    if (c.data != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.data);
    } else {
      ASSERT_FALSE(got.ok());
      // The NUL case has no fixed text: its expected error is built from c.name, which as a
      // string_view literal keeps the NUL and the "x" after it.
      EXPECT_EQ(got.error(), c.error != nullptr
                                 ? std::string(c.error)
                                 : "open " + std::string(c.name) + ": invalid argument");
    }
  }
}

TEST(FileSetTest, PlayerFilesHoldThePageStyleSheetAndLibrary) {
  for (const char* name : {"player/index.html", "player/hls.css", "player/hls.min.js"}) {
    platform::Result<std::string_view> got = playerFiles.Open(name);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->empty()) << name;
  }
  // The exact byte count ties this test to the embedded library file; replacing that file means
  // changing this number.
  EXPECT_EQ(playerFiles.Open("player/hls.min.js")->size(), 375119u);
  EXPECT_TRUE(playerFiles.Open("player/index.html")->starts_with("<!DOCTYPE html>"));
}

TEST(UnsafeNameTest, NulBytesAndParentElements) {
  struct Case {
    std::string_view name;
    bool unsafe;
  };
  // "" is not unsafe because its one element is empty, not "..", and it holds no NUL; "..ts" and
  // "a..b" pass because only whole elements are compared.
  const Case cases[] = {
      {"stream.m3u8", false}, {"stream000.ts", false}, {"", false},        {"sub/x.ts", false},
      {"..ts", false},        {"a..b", false},         {"..", true},       {"../log", true},
      {"a/../../x", true},    {"a/..", true},          {"x\0.ts"sv, true}, {"\0"sv, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnsafeName(c.name), c.unsafe) << c.name;
  }
}

}  // namespace
}  // namespace station
