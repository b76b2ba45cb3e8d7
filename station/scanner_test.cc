// The queue scanner's pass, run in-process on a temporary queue: the age rule at its edge, and
// the entries it logs for unsupported files.

#include "station/scanner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "station/config.h"
#include "station/test_util.h"
#include "zelk/base.h"
#include "zelk/test_util.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(ScanQueueTest, AgeRuleAndUnsupportedFiles) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  testing::UseStorage(tmp / "store");
  zelk::testing::CaptureHandler log;

  struct Case {
    const char* name;
    seconds age;
    bool taken;
  };
  // The pass runs right after the times are set; the files are not old enough to cross the
  // 60 s edge in between on any machine that runs this test at all.
  const Case cases[] = {
      {"young.bin", seconds(59), false}, {"ripe.bin", seconds(60), true},
      {"old.bin", seconds(3600), true},  {"future.bin", seconds(-3600), false},
      {"young.tar", seconds(59), false}, {"ripe.tar", seconds(61), true},
  };
  for (const Case& c : cases) {
    const std::string path = cfg.queueDir + "/" + c.name;
    std::ofstream(path) << "not an archive";
    ASSERT_TRUE(platform::SetMtime(path, std::chrono::system_clock::now() - c.age).ok());
  }
  // 2400-01-01: past the nanosecond clock's range, so still in the future, whatever it would
  // wrap to.
  const std::string far = cfg.queueDir + "/far.tar";
  std::ofstream(far) << "not an archive";
  const struct timespec ts[2] = {{13569465600, 0}, {13569465600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, far.c_str(), ts, 0), 0);
  ScanQueue();

  EXPECT_TRUE(fs::exists(far)) << "a file of 2400 was taken";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(cfg.queueDir + "/" + c.name), !c.taken);
  }
  // A taken archive that fails lands in the error directory; a taken unsupported file is gone.
  EXPECT_TRUE(fs::exists(cfg.errorDir + "/ripe.tar"));
  EXPECT_FALSE(fs::exists(cfg.errorDir + "/young.tar"));
  EXPECT_FALSE(fs::exists(cfg.errorDir + "/ripe.bin"));
  std::vector<std::string> bodies;
  for (const std::string& t : log.texts()) bodies.push_back(zelk::testing::Body(t));
  EXPECT_THAT(bodies,
              ::testing::ElementsAre("procFile: removed unsupported file 'old.bin'\n",
                                     "procFile: removed unsupported file 'ripe.bin'\n",
                                     ::testing::StartsWith("procCameraFile(ripe.tar): tar: ")));
}

}  // namespace
}  // namespace station
