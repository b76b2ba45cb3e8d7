#include "station/storage.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errno_text.h"
#include "platform/proc_stat.h"
#include "platform/process.h"
#include "platform/proctable.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/tmpfs.h"
#include "platform/testing/wait_until.h"
#include "station/acoustic_archive.h"
#include "station/camera_archive.h"
#include "station/cleaner.h"
#include "station/config.h"
#include "station/storage_internal.h"
#include "station/test_util.h"
#include "zelk/test_util.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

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

// The trace of MakeCameraFolder making <storage>/cam in a second run of this test binary under
// strace: the folder must be on disk, its parent synced, before the call returns, since the
// archive is deleted after that.
TEST(MakeCameraFolderTest, NewFolderReachesTheDiskBeforeItReturns) {
  if (const char* storage = std::getenv("REVEVAZ_FOLDER_UNDER_TRACE")) {
    MakeCameraFolder(storage, "leapid", "cam");
    return;
  }
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string storage = tmp / "store";
  fs::create_directories(storage);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  setenv("REVEVAZ_FOLDER_UNDER_TRACE", storage.c_str(), 1);
  // The leak checker refuses to run under a tracer; the traced run checks nothing itself.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved_asan = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved_asan + ":detect_leaks=0").c_str(), 1);
  platform::Result<platform::Process> strace = platform::Process::Start(
      {{"strace", "-f", "-qq", "-e", "trace=mkdir,mkdirat,open,openat,fsync", "-o", tmp / "trace",
        self, "--gtest_filter=MakeCameraFolderTest." + test},
       {},
       {},
       {},
       {}});
  unsetenv("REVEVAZ_FOLDER_UNDER_TRACE");
  if (asan != nullptr) {
    setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  if (!strace.ok()) GTEST_SKIP() << "no strace: " << strace.error();
  const platform::Status st = strace->Wait();
  if (!fs::is_directory(storage + "/cam")) GTEST_SKIP() << "cannot trace here: " << st.error();
  EXPECT_TRUE(st.ok()) << st.error();
  // After the mkdir of the folder: an open of the storage directory, then an fsync of it.
  std::istringstream trace(Slurp(tmp / "trace"));
  enum { kMkdir, kOpen, kSync, kDone } state = kMkdir;
  std::string fd;
  for (std::string line; state != kDone && std::getline(trace, line);) {
    if (state == kMkdir && line.find("mkdir") != std::string::npos &&
        line.find('"' + storage + "/cam\"") != std::string::npos && line.ends_with("= 0")) {
      state = kOpen;
    } else if (state == kOpen && line.find("open") != std::string::npos &&
               line.find('"' + storage + '"') != std::string::npos) {
      fd = line.substr(line.rfind("= ") + 2);
      state = kSync;
    } else if (state == kSync && line.find("fsync(" + fd + ")") != std::string::npos &&
               line.ends_with("= 0")) {
      state = kDone;
    }
  }
  EXPECT_EQ(state, kDone) << Slurp(tmp / "trace");
}

// Sets TMPDIR for the life of the object, then puts back what was there.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) saved_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The temporary files of the files in `dir` directly.
std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("revevaz-temp-")) out.push_back(e.path());
  }
  return out;
}

// Runs the maker of temporary files (a process of its own, as another station would be) in
// dir; with hold it keeps running until killed.
platform::Result<platform::Process> MakeTempFileElsewhere(const std::string& dir, bool hold) {
  const char* build = std::getenv("REVEVAZ_BUILD_DIR");
  std::vector<std::string> argv = {
      std::string(build != nullptr ? build : ".") + "/test-bin/temp_file_maker", dir};
  if (hold) argv.push_back("hold");
  return platform::Process::Start({argv, {}, {}, {}, {}});
}

// A file made by a station stays while that station runs and goes once it has ended; one made
// by this process (a station that runs) stays too.
TEST(TempFileTest, RemovedOnceItsMakerHasEnded) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string storage = tmp / "store";
  const std::string ended_dir = storage + "/ended", running_dir = storage + "/running";
  for (const std::string& d : {ended_dir, running_dir, tmp / "systmp"}) fs::create_directories(d);
  logDebug = zelk::NewDebugger();
  platform::Result<platform::Process> ended = MakeTempFileElsewhere(ended_dir, false);
  ASSERT_TRUE(ended.ok()) << ended.error();
  ASSERT_TRUE(ended->Wait().ok());
  platform::Result<platform::Process> running = MakeTempFileElsewhere(running_dir, true);
  ASSERT_TRUE(running.ok()) << running.error();
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !TempFilesIn(running_dir).empty(); }));
  const std::vector<std::string> ended_files = TempFilesIn(ended_dir);
  const std::vector<std::string> running_files = TempFilesIn(running_dir);
  ASSERT_EQ(ended_files.size(), 1u);
  ASSERT_EQ(running_files.size(), 1u);
  const std::string own = CreateTempFile(storage).path();

  const ScopedTmpDir systmp(tmp / "systmp");
  EXPECT_EQ(RaisedText([&] { RemoveLeftTempFiles(storage); }), "");
  EXPECT_FALSE(fs::exists(ended_files[0]));
  EXPECT_TRUE(fs::exists(running_files[0]));
  EXPECT_TRUE(fs::exists(own));

  ASSERT_TRUE(running->Signal(SIGKILL).ok());
  (void)running->Wait();
  EXPECT_EQ(RaisedText([&] { RemoveLeftTempFiles(storage); }), "");
  EXPECT_FALSE(fs::exists(running_files[0]));
  EXPECT_TRUE(fs::exists(own));
}

// Leftovers of stations that surely ended go: those of an earlier boot, and those of this pid
// namespace whose process is gone. Files of a station that runs, of another pid namespace of
// this boot, and files that name no owner, stay. The storage directory, a camera folder and
// the system temporary directory are swept; deeper folders are not the station's.
TEST(TempFileTest, LeftoversOfEndedStationsAreRemoved) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string storage = tmp / "store";
  const std::string systmp = tmp / "systmp";
  for (const std::string& d : {storage + "/cam/deep", storage + "/queue", systmp}) {
    fs::create_directories(d);
  }
  logDebug = zelk::NewDebugger();
  platform::Result<platform::Process> ended = platform::Process::Start({{"true"}, {}, {}, {}, {}});
  ASSERT_TRUE(ended.ok()) << ended.error();
  const pid_t dead = ended->pid();
  (void)ended->Wait();
  const platform::Result<std::uint64_t> init_start = platform::ProcessStartTime(1);
  const platform::Result<std::uint64_t> self_start =
      platform::ProcessStartTime(platform::SelfPid());
  ASSERT_TRUE(init_start.ok() && self_start.ok()) << init_start.error() << self_start.error();
  const platform::Result<std::string> boot = platform::BootId();
  const platform::Result<std::uint64_t> ns = platform::PidNamespaceId();
  ASSERT_TRUE(boot.ok() && ns.ok()) << boot.error() << ns.error();
  std::string earlier = *boot;
  earlier[0] = earlier[0] == '0' ? '1' : '0';
  const pid_t self = platform::SelfPid();
  auto name = [](const std::string& boot, std::uint64_t ns, std::int64_t pid, std::uint64_t start,
                 int n) {
    return "revevaz-temp-" + boot + "-" + std::to_string(ns) + "-" + std::to_string(pid) + "-" +
           std::to_string(start) + "-" + std::to_string(n);
  };
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {name(*boot, *ns, dead, 42, 1), true},                  // its station ended
      {name(*boot, *ns, 1, *init_start + 1, 2), true},        // its pid now runs another process
      {name(earlier, *ns, self, *self_start, 3), true},       // an earlier boot
      {name(earlier, *ns + 1, 1, *init_start, 4), true},      // an earlier boot, any namespace
      {name(*boot, *ns, 1, *init_start, 5), false},           // its station still runs
      {name(*boot, *ns, self, *self_start, 6), false},        // this very station
      {name(*boot, *ns + 1, dead, 42, 7), false},             // another pid namespace
      {name(*boot, *ns + 1, 1, *init_start + 1, 8), false},   // its pid 1 is not ours
      {"revevaz-temp-" + std::to_string(dead) + "-42-9", false},  // names no namespace
      {"revevaz-temp-12345", false},                              // no owner
      {name(*boot, *ns, dead, 42, 10) + "-11", false},
      {name(*boot, *ns, dead, 42, 12).substr(0, 13 + 32) + "-x-1-2-3", false},
      {"revevaz-temp-" + std::string(32, 'A') + "-1-1-1-13", false},
      {name(*boot, *ns, 0, 0, 0).substr(0, 13 + 32) + "-1-99999999999999999999-1-14", false},
      {"notes-" + name(*boot, *ns, dead, 42, 15), false},
  };
  const std::string dirs[] = {storage, storage + "/cam", systmp};
  for (const std::string& dir : dirs) {
    for (const Case& c : cases) std::ofstream(dir + "/" + c.name) << "partial";
  }
  std::ofstream(storage + "/cam/deep/" + name(*boot, *ns, dead, 42, 16)) << "not a camera's";
  fs::create_directories(storage + "/" + name(*boot, *ns, dead, 42, 17));

  {
    const ScopedTmpDir tmpdir(systmp);
    EXPECT_EQ(RaisedText([&] { RemoveLeftTempFiles(storage); }), "");
  }
  for (const std::string& dir : dirs) {
    for (const Case& c : cases) {
      EXPECT_EQ(fs::exists(dir + "/" + c.name), !c.removed) << dir << "/" << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(storage + "/cam/deep/" + name(*boot, *ns, dead, 42, 16)));
  EXPECT_TRUE(fs::is_directory(storage + "/" + name(*boot, *ns, dead, 42, 17)));
}

// A station that cannot read its identity (here its boot id) still files: its temporary files
// are made, under names that no sweep takes for those of an ended station, neither its own nor
// that of a later station that reads its identity. The failure is logged once, with its reason.
TEST(TempFileTest, MadeAndKeptWithoutTheStationsIdentity) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string storage = tmp / "store";
  const std::string systmp = tmp / "systmp";
  fs::create_directories(storage + "/cam");
  fs::create_directories(systmp);
  logInfo = zelk::NewLogger();
  logDebug = zelk::NewDebugger();
  zelk::testing::CaptureHandler log;
  static constexpr char kReason[] = "open /proc/sys/kernel/random/boot_id: permission denied";
  internal::RereadStationIdentity(
      []() -> platform::Result<std::string> { return platform::Fail(kReason, EACCES); });
  // Later tests of this process see the real identity again.
  struct RealIdentityAfter {
    ~RealIdentityAfter() { internal::RereadStationIdentity(platform::BootId); }
  } real_identity_after;

  ReadStationIdentity();
  std::vector<std::string> made;
  for (const std::string& dir : {storage, storage + "/cam", systmp, systmp}) {
    EXPECT_EQ(RaisedText([&] { made.push_back(CreateTempFile(dir).path()); }), "") << dir;
  }
  ReadStationIdentity();
  const ScopedTmpDir tmpdir(systmp);
  EXPECT_EQ(RaisedText([&] { RemoveLeftTempFiles(storage); }), "");
  const std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  EXPECT_NE(texts[0].find(kReason), std::string::npos) << texts[0];

  internal::RereadStationIdentity(platform::BootId);
  EXPECT_EQ(RaisedText([&] { RemoveLeftTempFiles(storage); }), "");
  ASSERT_EQ(made.size(), 4u);
  EXPECT_NE(made[2], made[3]);
  for (const std::string& path : made) {
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("revevaz-temp-")) << path;
    EXPECT_TRUE(fs::exists(path)) << path;
  }
}

// Out of space while the recording is put into place: the failure is marked as the disk's,
// and the archive stays queued; any other failure sets it aside as before.
TEST(DiskFullTest, ArchiveStaysQueuedOnlyWhenTheDiskIsFull) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string storage = tmp / "store";
  fs::create_directories(storage);
  platform::testing::TmpfsMount small(storage, 1 << 20);
  if (!small.mounted()) GTEST_SKIP() << small.error();
  testing::UseStorage(storage);
  fs::create_directories(storage + "/cam");
  zelk::testing::CaptureHandler log;
  const std::string full = cfg.queueDir + "/full.zip", other = cfg.queueDir + "/other.zip";
  std::ofstream(full) << "archive";
  std::ofstream(other) << "archive";
  ASSERT_TRUE(platform::testing::FillFileSystem(storage + "/ballast"));
  // A recording on another file system: placing it copies it into the full one.
  platform::File f = CreateTempFile(tmp.path());
  ASSERT_TRUE(f.Write(std::string(256 << 10, 'r')).ok());
  ASSERT_TRUE(f.Close().ok());
  const std::string temp = f.path();

  trisk::Error err;
  trisk::Catch(err, [&] { PlaceFile(temp, storage + "/cam/rec.wav"); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().ends_with(": no space left on device")) << err.Text();
  EXPECT_TRUE(platform::IsOutOfSpace(err.Errnum()));
  OpenedArchive full_file = OpenArchive(full);
  EXPECT_EQ(FinishArchive("procAcousticFile({{bn}}): {{err}}", full, full_file, temp, err), err);
  EXPECT_TRUE(fs::exists(full)) << "set aside though the disk was full";
  EXPECT_FALSE(fs::exists(cfg.errorDir + "/full.zip"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(storage + "/cam/rec.wav"));
  for (const auto& e : fs::directory_iterator(storage + "/cam")) ADD_FAILURE() << e.path();

  const trisk::Error bad = trisk::Error::New("MD5 mismatch");
  EXPECT_FALSE(platform::IsOutOfSpace(bad.Errnum()));
  OpenedArchive other_file = OpenArchive(other);
  (void)FinishArchive("procAcousticFile({{bn}}): {{err}}", other, other_file, "", bad);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(cfg.errorDir + "/other.zip"));
  ASSERT_EQ(log.texts().size(), 2u);
  EXPECT_EQ(zelk::testing::Body(log.texts()[0]),
            "procAcousticFile(full.zip): " + err.Text() + "\n");
}

// Memory that ran out while an archive was filed is no fault of the archive: it stays queued
// for a later pass, its copy is removed, and the failure is logged.
TEST(NoMemoryTest, ArchiveStaysQueuedWhenMemoryRanOut) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  testing::UseStorage(tmp.path());
  zelk::testing::CaptureHandler log;
  const std::string archive = cfg.queueDir + "/short.tar";
  std::ofstream(archive) << "archive";
  platform::File f = CreateTempFile(tmp.path());
  ASSERT_TRUE(f.Close().ok());

  trisk::Error err;
  trisk::Catch(err, [] { throw std::bad_alloc(); });
  ASSERT_TRUE(err);
  OpenedArchive opened = OpenArchive(archive);
  EXPECT_EQ(FinishArchive("procCameraFile({{bn}}): {{err}}", archive, opened, f.path(), err), err);
  EXPECT_TRUE(fs::exists(archive)) << "set aside though memory ran out";
  EXPECT_FALSE(fs::exists(cfg.errorDir + "/short.tar"));
  EXPECT_FALSE(fs::exists(f.path()));
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(zelk::testing::Body(log.texts()[0]), "procCameraFile(short.tar): std::bad_alloc\n");
}

// The queue on a file system of its own, the error folder on another: a failed archive is set
// aside by a copy. One that cannot be (no room for it there) is logged once and stays queued,
// noted: later passes only try its move again, quietly, until it succeeds; the same name with
// other content is news, to be filed again.
TEST(SetAsideTest, CopiesAcrossFileSystemsAndNotesWhatItCannotMove) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string storage = tmp / "store";
  testing::UseStorage(storage);
  platform::testing::TmpfsMount queue(cfg.queueDir, 1 << 20);
  if (!queue.mounted()) GTEST_SKIP() << queue.error();
  platform::testing::TmpfsMount error(cfg.errorDir, 512 << 10);
  if (!error.mounted()) GTEST_SKIP() << error.error();
  zelk::testing::CaptureHandler log;
  const std::string small = cfg.queueDir + "/small.tar", big = cfg.queueDir + "/big.tar",
                    changed = cfg.queueDir + "/changed.tar", other = cfg.queueDir + "/other.tar";
  const std::string small_bytes(3 << 10, 's'), big_bytes(400 << 10, 'b');
  std::ofstream(small) << small_bytes;
  std::ofstream(big) << big_bytes;
  std::ofstream(changed) << big_bytes;
  std::ofstream(other) << "other";
  constexpr char kTmpl[] = "procCameraFile({{bn}}): {{err}}";
  const trisk::Error bad = trisk::Error::New("MD5 mismatch");
  auto lstat = [](const std::string& path) { return *platform::Lstat(path); };
  auto fail = [&](const std::string& archive) {
    OpenedArchive opened = OpenArchive(archive);
    (void)FinishArchive(kTmpl, archive, opened, "", bad);
  };

  fail(small);
  EXPECT_FALSE(fs::exists(small));
  EXPECT_EQ(Slurp(cfg.errorDir + "/small.tar"), small_bytes);
  EXPECT_FALSE(SetAsideAgain(small, lstat(cfg.errorDir + "/small.tar"))) << "noted though moved";

  fail(big);
  fail(changed);
  EXPECT_EQ(Slurp(big), big_bytes);
  EXPECT_FALSE(fs::exists(cfg.errorDir + "/big.tar"));
  const std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 5u) << ::testing::PrintToString(texts);
  EXPECT_EQ(zelk::testing::Body(texts[1]), "procCameraFile(big.tar): MD5 mismatch\n");
  EXPECT_TRUE(
      zelk::testing::Body(texts[2]).starts_with("procCameraFile(big.tar): cannot set it aside in " +
                                                cfg.errorDir + " (no room for its 409600 bytes ("))
      << texts[2];

  EXPECT_TRUE(SetAsideAgain(big, lstat(big)));
  EXPECT_TRUE(fs::exists(big));
  EXPECT_FALSE(SetAsideAgain(other, lstat(other))) << "an archive that never failed";
  std::ofstream(changed, std::ios::app) << "more";
  EXPECT_FALSE(SetAsideAgain(changed, lstat(changed))) << "a changed archive is news";
  EXPECT_EQ(log.texts().size(), 5u) << "a later try logged again";

  ASSERT_EQ(::mount("tmpfs", cfg.errorDir.c_str(), "tmpfs", MS_REMOUNT, "size=2097152"), 0);
  EXPECT_TRUE(SetAsideAgain(big, lstat(big)));
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(Slurp(cfg.errorDir + "/big.tar"), big_bytes);
  EXPECT_EQ(log.texts().size(), 5u);
}

// A handler that runs out of memory for every entry, as a log under a shortage would.
class ShortHandler : public zelk::Handler {
 public:
  ShortHandler() : previous_(zelk::internal::SetHandler(this)) {}
  ~ShortHandler() override { zelk::internal::SetHandler(previous_); }
  void Emit(zelk::LogItem&) override { throw std::bad_alloc(); }

 private:
  zelk::Handler* previous_;
};

// No archive goes to the error folder without its reason in the log: one whose message found
// no memory stays queued, to be judged again at a later pass.
TEST(NoMemoryTest, ArchiveIsSetAsideOnlyWithItsReasonLogged) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  testing::UseStorage(tmp.path());
  const trisk::Error bad = trisk::Error::New("MD5 mismatch");
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "logged" : "not logged");
    const std::string archive = cfg.queueDir + "/bad.tar";
    std::ofstream(archive) << "archive";
    std::vector<std::string> texts;
    OpenedArchive opened = OpenArchive(archive);
    if (logged) {
      zelk::testing::CaptureHandler log;
      (void)FinishArchive("procCameraFile({{bn}}): {{err}}", archive, opened, "", bad);
      texts = log.texts();
    } else {
      const ShortHandler log;
      (void)FinishArchive("procCameraFile({{bn}}): {{err}}", archive, opened, "", bad);
    }
    EXPECT_EQ(fs::exists(cfg.errorDir + "/bad.tar"), logged);
    EXPECT_EQ(fs::exists(archive), !logged);
    if (logged) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(zelk::testing::Body(texts[0]), "procCameraFile(bad.tar): MD5 mismatch\n");
    }
    std::error_code ec;
    fs::remove(cfg.errorDir + "/bad.tar", ec);
    fs::remove(archive, ec);
  }
}

// The caller's address space in bytes, 0 when /proc does not tell.
rlim_t AddressSpace() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
  }
  return 0;
}

// Smaller than the first block either archive reader asks for (tar: 1 MiB, zip: the 64 KiB and
// more it searches for the central directory).
constexpr std::size_t kTakenPiece = 60 << 10;

// Runs `work` in a child whose address space may grow no further once `limited`, and returns
// the log entries it made, read after the limit is lifted again ("" when the child failed).
template <class F>
std::string LogOfChild(bool limited, F&& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    {
      zelk::testing::CaptureHandler log;
      rlimit old{};
      ::getrlimit(RLIMIT_AS, &old);
      if (limited) {
        ::malloc_trim(0);  // nothing left spare at the top of the heap
        rlimit tight = old;
        tight.rlim_cur = AddressSpace();
        if (tight.rlim_cur == 0 || ::setrlimit(RLIMIT_AS, &tight) != 0) ::_exit(2);
        // Free room inside the heap is taken too, down to pieces smaller than a reader's
        // first block; small allocations still find room, so the log can be written.
        for (;;) {
          void* volatile taken = std::malloc(kTakenPiece);
          if (taken == nullptr) break;
        }
      }
      work();
      ::setrlimit(RLIMIT_AS, &old);
      for (const std::string& t : log.texts()) out += zelk::testing::Body(t);
    }
    const bool written = ::write(pipe_fds[1], out.data(), out.size()) == ssize_t(out.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

// A reader that cannot allocate reports the shortage as such: the archive stays queued, as for
// any other memory that ran out, and the log says why. With memory, the same unreadable file
// is set aside.
TEST(NoMemoryTest, ReaderThatRunsOutKeepsTheArchiveQueued) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address-space limit";
#endif
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  testing::UseStorage(tmp.path());
  struct Case {
    const char* name;
    void (*process)(const std::string&);
    const char* report;  // the log entry's start when memory ran out
  };
  const Case cases[] = {
      {"junk.tar", procCameraFile, "procCameraFile(junk.tar): tar: "},
      {"junk.zip", procAcousticFile, "procAcousticFile(junk.zip): zip: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = cfg.queueDir + "/" + c.name;
    // Large enough that each reader needs a fresh block for its first read.
    std::ofstream(archive) << std::string(1 << 20, 'x');
    const std::string log = LogOfChild(true, [&] { c.process(archive); });
    EXPECT_TRUE(log.starts_with(c.report)) << log;
    EXPECT_TRUE(fs::exists(archive)) << "set aside though its reader ran out of memory: " << log;
    EXPECT_FALSE(fs::exists(cfg.errorDir + "/" + c.name));

    const std::string damaged = LogOfChild(false, [&] { c.process(archive); });
    EXPECT_TRUE(damaged.starts_with(c.report)) << damaged;
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(fs::exists(cfg.errorDir + "/" + c.name));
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
