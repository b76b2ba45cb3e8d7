// One pass of the file cleaner, run in-process on a temporary upload directory: which files it
// removes, and what it logs at the information and at the debug level.

#include "station/cleaner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "station/config.h"
#include "zelk/base.h"
#include "zelk/test_util.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

struct File {
  const char* name;
  hours age;
  bool removed;
  bool dir = false;
};

// The age limit is 24 h; a part that cannot be removed (a folder) is logged but not counted.
constexpr File kFiles[] = {
    {"u1.part_0", hours(25), true},       {"u1.part_1.tmp", hours(25), true},
    {"u2.part_0", hours(23), false},      {"u4.part_12", -hours(1), false},
    {"notes.txt", hours(25), false},      {"u3.part", hours(25), false},
    {"d.part_9", hours(25), false, true},
};

class CleanPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    cfg.WorkDir = tmp_ / "upl";
    fs::create_directories(cfg.WorkDir);
    logInfo = zelk::NewLogger();
    logDebug = zelk::NewDebugger();
    for (const File& f : kFiles) {
      const std::string path = cfg.WorkDir + "/" + f.name;
      if (f.dir) {
        fs::create_directories(path);
      } else {
        std::ofstream(path) << "part";
      }
      ASSERT_TRUE(platform::SetMtime(path, std::chrono::system_clock::now() - f.age).ok());
    }
  }
  void TearDown() override { zelk::Debug(false); }

  // Runs one pass with the 24 h limit and returns the entries it logged.
  std::vector<std::string> Pass() {
    zelk::testing::CaptureHandler log;
    CleanParts(std::chrono::system_clock::now() - CleanupAge(24));
    std::vector<std::string> out;
    for (const std::string& t : log.texts()) out.push_back(zelk::testing::Body(t));
    return out;
  }

  void ExpectRemoved() {
    for (const File& f : kFiles) {
      EXPECT_EQ(fs::exists(cfg.WorkDir + "/" + f.name), !f.removed) << f.name;
    }
  }

  platform::testing::TempDir tmp_;
};

TEST_F(CleanPartsTest, WithoutDebugOnlyTheCount) {
  zelk::Debug(false);
  EXPECT_THAT(Pass(), ElementsAre("cleaned 2 expired file parts in " + cfg.WorkDir + "\n"));
  ExpectRemoved();
  // Nothing is left to remove: a pass that removes nothing logs nothing (the folder is tried
  // again, and its failure is a debug entry only).
  EXPECT_THAT(Pass(), ElementsAre());
}

TEST_F(CleanPartsTest, WithDebugEachRemovalInNameOrder) {
  zelk::Debug(true);
  const std::vector<std::string> log = Pass();
  // The age is the hours since the modification, as a fraction; "err" is an attribute of its
  // own, the removal's error or none.
  EXPECT_THAT(log, ElementsAre(MatchesRegex("cleaned 'd\\.part_9' \\(age: 25\\.0[0-9]*h\\)\n"
                                            "  err: remove .*/upl/d\\.part_9: is a directory\n"),
                               MatchesRegex("cleaned 'u1\\.part_0' \\(age: 25\\.0[0-9]*h\\)\n"
                                            "  err: <nil>\n"),
                               MatchesRegex("cleaned 'u1\\.part_1\\.tmp' \\(age: 25\\.0[0-9]*h\\)\n"
                                            "  err: <nil>\n"),
                               "cleaned 2 expired file parts in " + cfg.WorkDir + "\n"));
  ExpectRemoved();
}

}  // namespace
}  // namespace station
