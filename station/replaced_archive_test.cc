// A newer upload renamed over an archive's name in the queue while filing works on the earlier
// file: the earlier file keeps its outcome (filed, or in the error folder under its own name)
// and the newer one stays queued for the next pass. The newer upload lands through the test
// hook right before filing acts on the name, so the overlap is certain.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/testing/archive_bytes.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/tmpfs.h"
#include "station/acoustic_archive.h"
#include "station/camera_archive.h"
#include "station/config.h"
#include "station/scanner.h"
#include "station/storage.h"
#include "station/storage_internal.h"
#include "station/test_util.h"
#include "zelk/test_util.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using testing::Hex;
using testing::Slurp;

// Which of the two uploads a file holds, for messages that can be read: "earlier", "newer",
// "none" (no such file) or "other".
std::string Which(const std::string& path, const std::string& earlier, const std::string& newer) {
  if (!fs::exists(path)) return "none";
  const std::string bytes = Slurp(path);
  return bytes == earlier ? "earlier" : bytes == newer ? "newer" : "other";
}

// Old enough for the scanner's next pass to take it.
void Age(const std::string& path) {
  ASSERT_TRUE(
      platform::SetMtime(path, std::chrono::system_clock::now() - std::chrono::minutes(2)).ok());
}

// A camera or acoustic archive of camera "cam" holding `media`, recorded at the n-th second
// of its day; a bad one fails its check (MD5, device type) and is set aside.
std::string CameraArchive(const std::string& media, int n, bool good) {
  const std::string md5 = good ? Hex(platform::Md5::Of(media)) : std::string(32, '0');
  const std::string url =
      "md5=" + md5 + "&leapid=cam&x_shootTime=" + std::to_string(n) + "&data_type=video";
  return platform::testing::Tar({{"c/url", url}, {"c/origin", media}});
}

std::string AcousticArchive(const std::string& media, int n, bool good) {
  const std::string manifest = std::string("device_type=") + (good ? "acoustic" : "seismic") +
                               "\nfile_type=audio\ncameraCode=cam\ndate=02/09/2026\n"
                               "time=09:05:0" +
                               std::to_string(n) + "\n";
  return platform::testing::Zip({{"MANIFEST", manifest}, {"rec.wav", media}});
}

// The recording of the n-th archive, as filed.
std::string CameraStored(int n) { return "cam/" + CaptureTimeName(n) + ".mp4"; }
std::string AcousticStored(int n) { return "cam/20260209_09050" + std::to_string(n) + ".wav"; }

struct Kind {
  const char* name;    // in the queue
  const char* report;  // the start of its processor's log entries
  void (*process)(const std::string&);
  std::string (*archive)(const std::string& media, int n, bool good);
  std::string (*stored)(int n);
};
const Kind kCamera{"c.tar", "procCameraFile(c.tar): ", procCameraFile, CameraArchive, CameraStored};
const Kind kAcoustic{"a.zip", "procAcousticFile(a.zip): ", procAcousticFile, AcousticArchive,
                     AcousticStored};

// The newer upload and when it lands: right before the at-th act of filing on the name.
struct Landing {
  std::string archive;
  std::string bytes;
  int at = 0;
  int acts = 0;
};
Landing* landing = nullptr;

void LandNewer(const std::string& archive) {
  if (++landing->acts != landing->at) return;
  EXPECT_EQ(archive, landing->archive);
  // As a commit queues it: written whole beside the name, then renamed over it.
  const std::string assembly = archive + ".tmp";
  std::ofstream(assembly, std::ios::binary) << landing->bytes;
  Age(assembly);
  EXPECT_TRUE(platform::Rename(assembly, archive).ok());
}

class Armed {
 public:
  explicit Armed(Landing& l) {
    landing = &l;
    internal::before_name_act = LandNewer;
  }
  ~Armed() {
    internal::before_name_act = nullptr;
    landing = nullptr;
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

struct Case {
  const char* name;
  const Kind* kind;
  bool earlier_good;
  bool across;  // the queue and the error folder on file systems of their own
  int lands_at;
  // The earlier archive is first found unable to go aside (no error folder, or no room in it)
  // and stays queued, noted; the newer one lands while a later pass moves it after all.
  bool stuck_first = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplacedArchiveTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    storage_ = tmp_ / "store";
    testing::UseStorage(storage_);
    logDebug = zelk::NewDebugger();
    if (!GetParam().across) return;
    queue_.emplace(cfg.queueDir, 4 << 20);
    if (!queue_->mounted()) GTEST_SKIP() << queue_->error();
    // Too small for any archive and the allowance for the file system's blocks, until grown.
    error_.emplace(cfg.errorDir, GetParam().stuck_first ? 256 << 10 : 4 << 20);
    if (!error_->mounted()) GTEST_SKIP() << error_->error();
  }

  // Takes away what stopped the earlier archive from going aside.
  void Unblock() {
    if (GetParam().across) {
      ASSERT_EQ(::mount("tmpfs", cfg.errorDir.c_str(), "tmpfs", MS_REMOUNT, "size=4194304"), 0);
    } else {
      fs::create_directories(cfg.errorDir);
    }
  }
  void Block() {
    if (!GetParam().across) fs::remove(cfg.errorDir);
  }

  platform::testing::TempDir tmp_;
  std::string storage_;
  std::optional<platform::testing::TmpfsMount> queue_, error_;
};

TEST_P(ReplacedArchiveTest, EarlierKeepsItsOutcomeAndNewerIsFiledNextPass) {
  const Case& c = GetParam();
  const Kind& k = *c.kind;
  zelk::testing::CaptureHandler log;
  const std::string archive = cfg.queueDir + "/" + k.name, aside = cfg.errorDir + "/" + k.name;
  const std::string earlier = k.archive("earlier media", 1, c.earlier_good);
  const std::string newer = k.archive("newer media", 2, true);
  std::ofstream(archive, std::ios::binary) << earlier;
  Age(archive);
  if (c.stuck_first) {
    Block();
    k.process(archive);
    ASSERT_EQ(Which(archive, earlier, newer), "earlier") << "not stuck";
    Unblock();
  }

  Landing l{archive, newer, c.lands_at};
  {
    const Armed armed(l);
    if (c.stuck_first) {
      ScanQueue();
    } else {
      k.process(archive);
    }
  }
  ASSERT_GE(l.acts, c.lands_at) << "the newer upload never landed";
  EXPECT_EQ(Which(archive, earlier, newer), "newer") << "in the queue";
  if (c.earlier_good) {
    EXPECT_EQ(Slurp(storage_ + "/" + k.stored(1)), "earlier media");
  }
  EXPECT_EQ(Which(aside, earlier, newer), c.earlier_good ? "none" : "earlier") << "set aside";

  ScanQueue();
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(Slurp(storage_ + "/" + k.stored(2)), "newer media");
  EXPECT_EQ(Which(aside, earlier, newer), c.earlier_good ? "none" : "earlier") << "set aside";
  // The earlier archive's failure, and that it could not be set aside at first; nothing of
  // the newer one.
  int reports = 0;
  for (const std::string& t : log.texts()) reports += zelk::testing::Body(t).starts_with(k.report);
  EXPECT_EQ(reports, (c.earlier_good ? 0 : 1) + (c.stuck_first ? 1 : 0))
      << ::testing::PrintToString(log.texts());
}

INSTANTIATE_TEST_SUITE_P(
    WhileFiling, ReplacedArchiveTest,
    ::testing::Values(Case{"CameraFiled", &kCamera, true, false, 1},
                      Case{"AcousticFiled", &kAcoustic, true, false, 1},
                      Case{"CameraFiledAcross", &kCamera, true, true, 1},
                      Case{"AcousticFiledAcross", &kAcoustic, true, true, 1},
                      Case{"CameraSetAside", &kCamera, false, false, 1},
                      Case{"AcousticSetAside", &kAcoustic, false, false, 1},
                      // Across file systems the move is tried first, then the copy is made and
                      // the archive removed: the newer upload lands before either.
                      Case{"CameraCopiedAsideLandsBeforeTheMove", &kCamera, false, true, 1},
                      Case{"CameraCopiedAside", &kCamera, false, true, 2},
                      Case{"AcousticCopiedAside", &kAcoustic, false, true, 2},
                      Case{"CameraSetAsideLater", &kCamera, false, false, 1, true},
                      Case{"CameraCopiedAsideLater", &kCamera, false, true, 2, true},
                      Case{"AcousticCopiedAsideLaterLandsBeforeTheMove", &kAcoustic, false, true, 1,
                           true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An archive that could not be set aside is moved again by later passes only while its name
// holds that very file. Another file of that name is news, to be filed: also one of the same
// size and time, and one that took the name after the scanner looked.
TEST(StuckArchiveTest, AnotherFileOfThatNameIsFiled) {
  struct Case {
    const char* name;
    bool looked_before;  // the scanner's look was of the earlier file
  };
  const Case cases[] = {{"same size and time", false}, {"landed after the look", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string storage = tmp / "store";
    testing::UseStorage(storage);
    logDebug = zelk::NewDebugger();
    zelk::testing::CaptureHandler log;
    const std::string archive = cfg.queueDir + "/c.tar", aside = cfg.errorDir + "/c.tar";
    // Of one size: only which file holds the name tells them apart.
    const std::string earlier = CameraArchive("media one", 1, false);
    const std::string newer = CameraArchive("media two", 2, true);
    ASSERT_EQ(earlier.size(), newer.size());
    const auto when = std::chrono::system_clock::now() - std::chrono::minutes(2);
    std::ofstream(archive, std::ios::binary) << earlier;
    ASSERT_TRUE(platform::SetMtime(archive, when).ok());
    fs::remove(cfg.errorDir);
    procCameraFile(archive);
    ASSERT_EQ(Which(archive, earlier, newer), "earlier") << "not stuck";
    fs::create_directories(cfg.errorDir);

    const platform::FileInfo before = *platform::Lstat(archive);
    std::ofstream(archive + ".tmp", std::ios::binary) << newer;
    ASSERT_TRUE(platform::SetMtime(archive + ".tmp", when).ok());
    ASSERT_TRUE(platform::Rename(archive + ".tmp", archive).ok());
    EXPECT_FALSE(SetAsideAgain(archive, c.looked_before ? before : *platform::Lstat(archive)));
    EXPECT_EQ(Which(archive, earlier, newer), "newer");
    EXPECT_EQ(Which(aside, earlier, newer), "none");
    ScanQueue();
    EXPECT_EQ(Which(archive, earlier, newer), "none");
    EXPECT_EQ(Slurp(storage + "/" + CameraStored(2)), "media two");
  }
}

// An archive whose copy aside finds no room once a newer upload has taken its name is linked
// nowhere: it cannot stay queued, and the log says what became of it. The newer upload is not
// held for it, and is filed by the next pass.
TEST(StuckArchiveTest, ReplacedArchiveThatCannotBeCopiedAsideIsSaidLost) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string storage = tmp / "store";
  testing::UseStorage(storage);
  logDebug = zelk::NewDebugger();
  platform::testing::TmpfsMount queue(cfg.queueDir, 4 << 20);
  if (!queue.mounted()) GTEST_SKIP() << queue.error();
  platform::testing::TmpfsMount error(cfg.errorDir, 256 << 10);  // no room for any copy
  if (!error.mounted()) GTEST_SKIP() << error.error();
  zelk::testing::CaptureHandler log;
  const std::string archive = cfg.queueDir + "/c.tar";
  const std::string earlier = CameraArchive("media one", 1, false);
  const std::string newer = CameraArchive("media two", 2, true);
  std::ofstream(archive, std::ios::binary) << earlier;
  Age(archive);

  Landing l{archive, newer, 1};
  {
    const Armed armed(l);
    procCameraFile(archive);
  }
  ASSERT_EQ(l.acts, 1);
  EXPECT_EQ(Which(archive, earlier, newer), "newer");
  EXPECT_EQ(Which(cfg.errorDir + "/c.tar", earlier, newer), "none");
  const std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_TRUE(zelk::testing::Body(texts[1]).starts_with(
      "procCameraFile(c.tar): cannot set it aside in " + cfg.errorDir + " (no room for its "))
      << texts[1];
  EXPECT_TRUE(zelk::testing::Body(texts[1]).ends_with(
      "); a newer upload of that name has taken its place in the queue\n"))
      << texts[1];

  ScanQueue();
  EXPECT_EQ(Which(archive, earlier, newer), "none");
  EXPECT_EQ(Slurp(storage + "/" + CameraStored(2)), "media two");
}

}  // namespace
}  // namespace station
