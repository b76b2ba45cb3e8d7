/*
 * Checks the lexical path functions against fixed cases, AbsPath against the working directory,
 * and MkdirAll on a temporary tree, including where a plain file stands in the way.
 */
#include "platform/path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

TEST(PathTest, CleanJoinAndDirName) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  };
  constexpr Case kCases[] = {
      {"", ".", "."},
      {"a", "a", "."},
      {"/", "/", "/"},
      {"/a", "/a", "/"},
      {"a/b/c", "a/b/c", "a/b"},
      {"a//b/./c/", "a/b/c", "a/b/c"},
      {"/../a/../../b", "/b", "/"},
      {"../../a", "../../a", "../.."},
      {"a/../..", "..", "."},
      {"/srv/st/./data/", "/srv/st/data", "/srv/st/data"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath("/srv/st", "data/../logs"), "/srv/st/logs");
  // A leading slash on name is not special: it only adds an empty element, which cleaning drops.
  EXPECT_EQ(JoinPath("/srv/st/", "/vod"), "/srv/st/vod");
  EXPECT_EQ(JoinPath("", "a/./b"), "a/b");
}

TEST(PathTest, AbsPathJoinsTheWorkingDirectory) {
  Result<std::string> joined = AbsPath("x/../y");
  ASSERT_TRUE(joined.ok()) << joined.error();
  EXPECT_EQ(*joined, JoinPath(std::filesystem::current_path().string(), "y"));
  Result<std::string> absolute = AbsPath("/a/./b");
  ASSERT_TRUE(absolute.ok()) << absolute.error();
  EXPECT_EQ(*absolute, "/a/b");
}

TEST(PathTest, MkdirAllCreatesParentsAndReportsFiles) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp.path();
  // The trailing slash checks that MkdirAll trims it before creating and stat-ing.
  const std::string deep = root + "/a/b/c/";
  const Status made = MkdirAll(deep, 0755);
  EXPECT_TRUE(made.ok()) << made.error();
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MkdirAll(deep, 0755).ok()) << "an existing directory is success";

  std::ofstream(root + "/file") << "x";
  // The failing element is named, not the path asked for.
  for (const std::string& path : {root + "/file/sub", root + "/file"}) {
    const Status s = MkdirAll(path, 0755);
    EXPECT_FALSE(s.ok()) << path;
    EXPECT_EQ(s.error(), "mkdir " + root + "/file: not a directory") << path;
  }
}

}  // namespace
}  // namespace platform
