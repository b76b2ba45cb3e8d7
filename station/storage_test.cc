#include "station/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/temp_dir.h"
#include "station/cleaner.h"
#include "zelk/test_util.h"

namespace station {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error a call raises, or "" when it returns.
template <class F>
std::string RaisedText(F&& f) {
  trisk::Error err;
  trisk::Catch(err, f);
  return err.Text();
}

TEST(CaptureTimeNameTest, LocalZone) {
  struct Case {
    const char* tz;
    std::int64_t shoot;
    const char* want;
  };
  const Case cases[] = {
      {"Asia/Shanghai", 0, "20000101_000000"},     {"UTC", 0, "19991231_160000"},
      {"Asia/Shanghai", 86400, "20000102_000000"}, {"Asia/Shanghai", -1, "19991231_235959"},
      {"UTC", -946656000, "19700101_000000"},      {"Asia/Shanghai", 825000000, "20260221_144000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.shoot));
    zelk::testing::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(CaptureTimeName(c.shoot), c.want);
  }
}

TEST(CaptureTimeNameTest, OutOfRangeRaises) {
  for (std::int64_t shoot : {std::numeric_limits<std::int64_t>::max(),
                             std::numeric_limits<std::int64_t>::max() - 946656000 + 1,
                             std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(shoot);
    EXPECT_EQ(RaisedText([&] { (void)CaptureTimeName(shoot); }),
              "x_shootTime " + std::to_string(shoot) + " is out of range");
  }
}

TEST(MakeCameraFolderTest, NamesExactlyOneFolder) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string storage = tmp / "store";
  const std::string elsewhere = "does not name a folder";
  const std::string ours = "names a folder the station keeps";
  struct Case {
    std::string id;
    std::string want;         // the folder, or "" when refused
    std::string reason = {};  // why it is refused
  };
  // clang-format off
  const Case cases[] = {
      {"cam-1", storage + "/cam-1"},
      {"摄像头 7", storage + "/摄像头 7"},
      {"..x", storage + "/..x"},
      {"", storage},
      {"Queue", storage + "/Queue"},
      {"errors", storage + "/errors"},
      {"a/b", "", elsewhere},
      {"/abs", "", elsewhere},
      {"..", "", elsewhere},
      {".", "", elsewhere},
      {"../escape", "", elsewhere},
      {std::string("nul\0byte", 8), "", elsewhere},
      {"queue", "", ours},
      {"error", "", ours},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string got;
    const std::string err = RaisedText([&] { got = MakeCameraFolder(storage, "leapid", c.id); });
    if (!c.want.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(fs::is_directory(c.want));
    } else {
      EXPECT_TRUE(err.starts_with("leapid ")) << err;
      EXPECT_TRUE(err.ends_with(" " + c.reason)) << err;
    }
  }
  // The refused ids made nothing, outside the storage directory or in it.
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_FALSE(fs::exists(storage + "/a"));
  EXPECT_FALSE(fs::exists(storage + "/queue"));
}

TEST(PathPartsTest, ExtAndBase) {
  struct Case {
    const char* path;
    const char* ext;
    const char* base;
  };
  const Case cases[] = {
      {"/q/abc.tar", ".tar", "abc.tar"},
      {"A.TAR", ".TAR", "A.TAR"},
      {"c.tar.tmp", ".tmp", "c.tar.tmp"},
      {"e", "", "e"},
      {"rec.d/sound", "", "sound"},
      {"rec/sound.WAV", ".WAV", "sound.WAV"},
      {"dir/", "", "dir"},
      {".hidden", ".hidden", ".hidden"},
      {"x.", ".", "x."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileExt(c.path), c.ext);
    EXPECT_EQ(BaseName(c.path), c.base);
  }
}

TEST(PlaceFileTest, RenamesWithinOneFileSystem) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  platform::File f = CreateTempFile(tmp.path());
  EXPECT_EQ(fs::path(f.path()).filename().string().rfind("revevaz-temp-", 0), 0u);
  EXPECT_TRUE(f.Write("recording").ok());
  EXPECT_TRUE(f.Close().ok());
  const std::string temp = f.path();
  EXPECT_EQ(RaisedText([&] { PlaceFile(temp, tmp / "target"); }), "");
  EXPECT_EQ(Slurp(tmp / "target"), "recording");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(fs::status(tmp / "target").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PlaceFileTest, EmptyTempFailsWithTheRenameError) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string err = RaisedText([&] { PlaceFile("", tmp / "target"); });
  EXPECT_EQ(err.rfind("rename ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(tmp / "target"));
}

// /dev/shm is a separate memory file system on most Linux machines; where it is not, there is
// no second file system to cross and the case is skipped.
TEST(PlaceFileTest, CopiesAcrossFileSystems) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  struct stat a {
  }, b{};
  if (stat("/dev/shm", &a) != 0 || stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  platform::File f = CreateTempFile("/dev/shm");
  const std::string payload(3 << 20, 'w');  // more than one copy piece
  EXPECT_TRUE(f.Write(payload).ok());
  EXPECT_TRUE(f.Close().ok());
  const std::string temp = f.path();
  fs::create_directories(tmp / "cam");
  EXPECT_EQ(RaisedText([&] { PlaceFile(temp, tmp / "cam/rec.wav"); }), "");
  EXPECT_EQ(Slurp(tmp / "cam/rec.wav"), payload);
  EXPECT_FALSE(fs::exists(temp));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(tmp / "cam")) entries += e.exists();
  EXPECT_EQ(entries, 1) << "the copy's temporary file was left behind";
}

TEST(CleanupAgeTest, ClampsToTheClock) {
  using std::chrono::hours;
  using Duration = std::chrono::system_clock::duration;
  EXPECT_EQ(CleanupAge(24), hours(24));
  EXPECT_EQ(CleanupAge(2562047), hours(2562047));
  EXPECT_EQ(CleanupAge(2562048), Duration::max());
  EXPECT_EQ(CleanupAge(std::numeric_limits<std::int64_t>::max()), Duration::max());
  // The cutoff of a clamped limit lies before every real file's time.
  EXPECT_LT(std::chrono::system_clock::now() - CleanupAge(1LL << 60),
            std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace station
