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
  EXPECT_EQ(JoinPath("/srv/st/", "/vod"), "/srv/st/vod");
  EXPECT_EQ(JoinPath("", "a/./b"), "a/b");
}

TEST(PathTest, AbsPathJoinsTheWorkingDirectory) {
  std::string out, err;
  ASSERT_TRUE(AbsPath("x/../y", &out, &err)) << err;
  EXPECT_EQ(out, JoinPath(std::filesystem::current_path().string(), "y"));
  ASSERT_TRUE(AbsPath("/a/./b", &out, &err));
  EXPECT_EQ(out, "/a/b");
}

TEST(PathTest, MkdirAllCreatesParentsAndReportsFiles) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp.path();
  const std::string deep = root + "/a/b/c/";
  EXPECT_EQ(MkdirAll(deep, 0755), "");
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(MkdirAll(deep, 0755), "") << "an existing directory is success";

  std::ofstream(root + "/file") << "x";
  // The failing element is named, not the path asked for.
  EXPECT_EQ(MkdirAll(root + "/file/sub", 0755), "mkdir " + root + "/file: not a directory");
  EXPECT_EQ(MkdirAll(root + "/file", 0755), "mkdir " + root + "/file: not a directory");
}

}  // namespace
}  // namespace platform
