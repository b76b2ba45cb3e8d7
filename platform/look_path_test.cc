/*
 * Tests LookPath against a temporary tree of plain, exec and other directories. PATH is set per
 * case and restored in TearDown, and matches reached through relative PATH entries must be
 * refused.
 */
#include "platform/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

using testing::TempDir;

// Sets PATH for one test and puts the old value back.
class PathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The pointer from getenv may not survive setenv, so the value is copied into old_, and had_
    // tells an unset PATH from an empty one.
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    for (const char* sub : {"/plain", "/exec", "/other"}) {
      ASSERT_EQ(::mkdir((dir_.path() + sub).c_str(), 0755), 0);
    }
    MakeFile("plain/prog", 0644);  // found first, but not executable (for root neither)
    MakeFile("exec/prog", 0755);   // the one to run
    MakeFile("other/prog", 0755);  // later in PATH: never chosen
    ASSERT_EQ(::mkdir((dir_ / "plain/tool").c_str(), 0755), 0);  // a directory, not a program
    MakeFile("exec/tool", 0755);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  void MakeFile(const std::string& name, mode_t mode) {
    const int fd = ::open((dir_ / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // open applies the umask to mode, so chmod sets the exact bits afterwards.
    ASSERT_EQ(::chmod((dir_ / name).c_str(), mode), 0);
  }

  TempDir dir_;
  bool had_ = false;
  std::string old_;
};

TEST_F(PathFixture, FindsTheFirstExecutableFile) {
  struct Case {
    std::string path;
    std::string file;
    std::string found;  // "" when the error below is expected
    std::string error;
  };
  const std::string p = dir_.path();
  // The first case skips plain/prog for lacking execute bits, and the second skips plain/tool
  // because a directory gives EISDIR. The last two show that a name with a slash is checked as
  // given, whatever PATH holds.
  const Case kCases[] = {
      {p + "/plain:" + p + "/exec:" + p + "/other", "prog", p + "/exec/prog", ""},
      {p + "/plain:" + p + "/exec", "tool", p + "/exec/tool", ""},
      {p + "/plain", "prog", "", "exec: \"prog\": executable file not found in $PATH"},
      {"", "prog", "", "exec: \"prog\": executable file not found in $PATH"},
      {p + "/exec", "missing", "", "exec: \"missing\": executable file not found in $PATH"},
      {p + "/exec", p + "/plain/prog", "", "exec: \"" + p + "/plain/prog\": permission denied"},
      {"", p + "/exec/prog", p + "/exec/prog", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " " + c.file);
    ::setenv("PATH", c.path.c_str(), 1);
    Result<std::string> r = LookPath(c.file);
    EXPECT_EQ(r.ok(), c.error.empty());
    EXPECT_EQ(r.error(), c.error);
    if (r.ok()) {
      EXPECT_EQ(*r, c.found);
    }
  }
}

TEST_F(PathFixture, RefusesAProgramFoundThroughARelativeDirectory) {
  const std::string here = dir_.path();
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // Inside exec, "./prog" exists, so each relative entry finds it and must refuse it rather than
  // return it.
  ASSERT_EQ(::chdir((here + "/exec").c_str()), 0);
  // The entry "/nonexistent-dir:" finds nothing in its absolute directory, and its trailing colon
  // adds "." as a second entry.
  for (const char* path : {".", "", "/nonexistent-dir:", "rel/../."}) {
    SCOPED_TRACE(path);
    ::setenv("PATH", path, 1);
    if (std::string(path).empty()) {
      // An empty PATH names no directory at all.
      EXPECT_EQ(LookPath("prog").error(), "exec: \"prog\": executable file not found in $PATH");
      continue;
    }
    EXPECT_EQ(LookPath("prog").error(),
              "exec: \"prog\": cannot run executable found relative to current directory");
  }
  // Restores the working directory so later tests see the original one.
  ASSERT_EQ(::chdir(old_cwd), 0);
}

}  // namespace
}  // namespace platform
