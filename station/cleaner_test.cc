// One pass of the file cleaner, run in-process on a temporary upload directory: which files it
// removes, and what it logs at the information and at the debug level.

#include "station/cleaner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/tmpfs.h"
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

// Seconds since 1970 of 1700-01-01, 2300-01-01 and 2400-01-01 (UTC): outside the nanosecond
// clock's 1677 to 2262 for the two later ones.
constexpr std::int64_t k1700 = -8520336000, k2300 = 10413792000, k2400 = 13569465600;

// Dates the clock cannot hold, and limits past what it can subtract: nothing younger than the
// limit goes, and a date in the future is never old. Dates before 1901 need a file system that
// holds them (a tmpfs); where none can be mounted, those rows are left out.
TEST(CleanupCutoffTest, FarDatesAndHugeLimitsNeverRemoveYoungParts) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  cfg.WorkDir = tmp / "upl";
  fs::create_directories(cfg.WorkDir);
  platform::testing::TmpfsMount any_date(cfg.WorkDir, 1 << 20);
  logInfo = zelk::NewLogger();
  logDebug = zelk::NewDebugger();
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  struct Case {
    std::int64_t date;  // seconds since 1970
    std::int64_t hours;
    bool removed;
  };
  const Case cases[] = {
      {k2300, 24, false},
      {k2400, 24, false},
      {k2400, 3000000, false},
      {k1700, 3000000, false},  // 326 years old, the limit 342 years
      {k1700, 2562047, true},   // the longest limit the clock holds: 292 years
      {k1700, 24, true},
      {now_s - 25 * 3600, 3000000, false},
      {now_s - 25 * 3600, std::numeric_limits<std::int64_t>::max(), false},
      {now_s - 25 * 3600, 24, true},
  };
  int ran = 0;
  for (const Case& c : cases) {
    const std::string path = cfg.WorkDir + "/u.part_0";
    std::ofstream(path) << "part";
    const struct timespec ts[2] = {{static_cast<time_t>(c.date), 0},
                                   {static_cast<time_t>(c.date), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (st.st_mtim.tv_sec != c.date) {
      ASSERT_FALSE(any_date.mounted()) << "a tmpfs holds every date";
      continue;  // this file system cannot hold the date
    }
    ++ran;
    CleanParts(CleanupCutoff(now, c.hours));
    EXPECT_EQ(!fs::exists(path), c.removed) << "date " << c.date << ", limit " << c.hours << "h";
    fs::remove(path);
  }
  EXPECT_GE(ran, 6);
  if (!any_date.mounted()) GTEST_SKIP() << "dates before 1901 untested: " << any_date.error();
}

}  // namespace
}  // namespace station
