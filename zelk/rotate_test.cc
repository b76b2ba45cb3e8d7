#include "zelk/rotate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "zelk/base.h"
#include "zelk/config.h"
#include "zelk/internal.h"
#include "zelk/test_util.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    Trace(0);
  }

  std::unique_ptr<Handler> Make(int64_t split, int64_t keep) {
    auto [h, err] = RotatedHandler(dir_, split, keep);
    EXPECT_FALSE(err) << err.Text();
    return std::move(h);
  }

  // Emits one entry whose text is exactly `size` bytes ("- <stamp>: " and the line feed take 25
  // bytes in UTC).
  void EmitSized(Handler& h, std::size_t size, const char* basename = nullptr) {
    LogItem item;
    item.When = std::chrono::system_clock::now();
    item.Mesg = std::string(size - 25, 'x');
    if (basename) item.Attr.Set("basename", AttrValue{basename});
    h.Emit(item);
  }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool GzipOk(const std::string& name) {
    const std::string cmd = "gzip -t '" + dir_ + "/" + name + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }

  std::string Gunzip(const std::string& name) {
    const std::string out = dir_ + "/unpacked";
    const std::string cmd = "gzip -dc '" + dir_ + "/" + name + "' > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string text = Read("unpacked");
    fs::remove(out);
    return text;
  }

  testing::ScopedTimeZone tz_{"UTC"};
  platform::testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(RotateTest, SplitsAfterTheEntryThatReachesSplit) {
  auto h = Make(100, 10);
  EmitSized(*h, 60);
  EXPECT_EQ(Names(), std::vector<std::string>{"log"});
  EXPECT_EQ(Read("log").size(), 60u);
  EmitSized(*h, 60);
  EmitSized(*h, 60);  // starts a new live file
  h.reset();          // finishes housekeeping
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "log");
  EXPECT_EQ(Read("log").size(), 60u);
  EXPECT_TRUE(names[1].starts_with("log.") && names[1].ends_with(".gz")) << names[1];
  EXPECT_EQ(names[1].size(), std::string("log.20260209_153000.gz").size());
  EXPECT_TRUE(GzipOk(names[1]));
  EXPECT_EQ(Gunzip(names[1]).size(), 120u);
}

TEST_F(RotateTest, KeepBoundsTheArchives) {
  // Eleven rotations: more than the default keep of 10 can hold.
  constexpr int kRotations = 11;
  struct Case {
    int64_t keep;
    std::size_t archives;
  };
  for (const Case& c : {Case{3, 2}, Case{1, 0}, Case{-1, 9}}) {
    auto h = Make(50, c.keep);
    for (int i = 0; i < kRotations; ++i) {
      LogItem item;
      item.When = std::chrono::system_clock::now();
      item.Mesg = "rotation " + std::to_string(i) + std::string(40, '.');
      h->Emit(item);  // each entry exceeds split: one rotation per entry
    }
    h.reset();
    std::vector<std::string> archives;
    for (const std::string& n : Names()) {
      if (n.ends_with(".gz")) archives.push_back(n);
    }
    ASSERT_EQ(archives.size(), c.archives) << "keep " << c.keep;
    for (std::size_t i = 0; i < archives.size(); ++i) {
      EXPECT_TRUE(GzipOk(archives[i])) << archives[i];
      // The newest survive: rotations 9 and 10 with keep 3.
      const std::string want = "rotation " + std::to_string(kRotations - archives.size() + i);
      EXPECT_NE(Gunzip(archives[i]).find(want), std::string::npos) << archives[i];
    }
    for (const std::string& n : Names()) fs::remove(dir_ + "/" + n);
  }
}

TEST_F(RotateTest, OldFileIsCompressedAndPrunedLast) {
  { std::ofstream(dir_ + "/log.old") << "from an earlier run\n"; }
  auto h = Make(50, 3);
  for (int i = 0; i < 3; ++i) EmitSized(*h, 60);
  h.reset();
  std::vector<std::string> archives;
  for (const std::string& n : Names()) {
    if (n.ends_with(".gz")) archives.push_back(n);
  }
  // Three stamped archives and log.old.gz: the two oldest stamped ones go, log.old.gz stays
  // because it sorts after every stamp.
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives.back(), "log.old.gz");
  EXPECT_EQ(Gunzip("log.old.gz"), "from an earlier run\n");
}

TEST_F(RotateTest, LeftoverOfFailedCompressionCountsOnce) {
  // An earlier compression of this rotated file stopped part-way and left a broken archive.
  { std::ofstream(dir_ + "/log.20000101_000000") << "old rotation\n"; }
  { std::ofstream(dir_ + "/log.20000101_000000.gz") << "broken"; }
  auto h = Make(50, 3);
  EmitSized(*h, 60);
  h.reset();
  std::vector<std::string> archives;
  for (const std::string& n : Names()) {
    if (n.ends_with(".gz")) archives.push_back(n);
  }
  // Two archives: the one written anew and the fresh rotation, keep 3 leaves both.
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[0], "log.20000101_000000.gz");
  EXPECT_EQ(Gunzip(archives[0]), "old rotation\n");
  EXPECT_TRUE(GzipOk(archives[1]));
}

TEST_F(RotateTest, BasenameRoutesAndIsNotWritten) {
  auto h = Make(0, 0);
  EmitSized(*h, 40, " python.output ");
  EmitSized(*h, 40, "   ");
  EmitSized(*h, 40);
  LogItem not_text;
  not_text.Mesg = "list name";
  not_text.Attr.Set("basename", AttrValue{std::vector<std::string>{"a", "b"}});
  h->Emit(not_text);
  EmitSized(*h, 40, "sub/child");
  EmitSized(*h, 40, "./python.output");  // the same file as "python.output"
  EmitSized(*h, 40, "../escape");
  h.reset();
  EXPECT_EQ(Names(), (std::vector<std::string>{"log", "python.output", "sub"}));
  EXPECT_EQ(Read("python.output").size(), 80u);
  EXPECT_EQ(Read("sub/child").size(), 40u);
  const std::string log = Read("log");
  EXPECT_EQ(log.find("basename"), std::string::npos);
  EXPECT_NE(log.find("list name"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape"));
}

TEST_F(RotateTest, LargeEntryThenSmallOnesAreWrittenWhole) {
  auto h = Make(0, 0);
  const std::size_t sizes[] = {40, 300000, 40, 200000, 40};
  std::size_t total = 0;
  for (std::size_t size : sizes) {
    EmitSized(*h, size);
    total += size;
  }
  h.reset();
  const std::string log = Read("log");
  ASSERT_EQ(log.size(), total);
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    EXPECT_EQ(log.compare(at, 2, "- "), 0) << at;
    EXPECT_EQ(log[at + size - 1], '\n') << at;
    at += size;
  }
}

TEST_F(RotateTest, DefaultsForSplitAndKeep) {
  // Split 0 means 10485760 bytes: one byte short of it stays live, the next entry rotates.
  auto h = Make(0, -1);
  for (int i = 0; i < 9; ++i) EmitSized(*h, 1 << 20);
  EmitSized(*h, (1 << 20) - 1);
  EXPECT_EQ(Names(), std::vector<std::string>{"log"});
  EmitSized(*h, 100);
  h.reset();
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("log.") && names[0].ends_with(".gz")) << names[0];
}

TEST_F(RotateTest, TwoRotationsInOneSecondKeepBoth) {
  auto h = Make(10, 10);
  for (int i = 0; i < 4; ++i) {
    LogItem item;
    item.When = std::chrono::system_clock::now();
    item.Mesg = "entry " + std::to_string(i);
    h->Emit(item);
  }
  h.reset();
  std::vector<std::string> archives;
  for (const std::string& n : Names()) {
    if (n.ends_with(".gz")) archives.push_back(n);
  }
  ASSERT_EQ(archives.size(), 4u);
  // Name order is rotation order, also within one second.
  for (std::size_t i = 0; i < archives.size(); ++i) {
    EXPECT_NE(Gunzip(archives[i]).find("entry " + std::to_string(i)), std::string::npos)
        << archives[i];
  }
}

// Pruning frees the names of older archives of the current second; a later rotation within that
// second must still sort above every kept archive, or the newest one is pruned first.
TEST_F(RotateTest, ManyRotationsInOneSecondKeepTheNewest) {
  constexpr int kKeep = 4;
  constexpr int kEntries = 40;
  auto h = Make(10, kKeep);
  const auto gz_count = [&] {
    std::size_t n = 0;
    for (const std::string& name : Names()) n += name.ends_with(".gz") ? 1 : 0;
    return n;
  };
  const auto settled = [&] {
    for (const std::string& name : Names()) {
      if (!name.ends_with(".gz") && name != "log") return false;
    }
    return gz_count() <= kKeep - 1;
  };
  for (int i = 0; i < kEntries; ++i) {
    LogItem item;
    item.When = std::chrono::system_clock::now();
    item.Mesg = "entry " + std::to_string(i) + ";";
    h->Emit(item);
    // Let the housekeeper prune between batches, so names of this second are freed while
    // rotations within it go on.
    if (i % 5 == 4) {
      for (int tries = 0; tries < 2000 && !settled(); ++tries) usleep(1000);
    }
  }
  h.reset();
  std::vector<std::string> kept;
  for (const std::string& n : Names()) {
    if (n.ends_with(".gz")) kept.push_back(n);
  }
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kKeep - 1));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const int entry = kEntries - kKeep + 1 + static_cast<int>(i);
    EXPECT_NE(Gunzip(kept[i]).find("entry " + std::to_string(entry) + ";"), std::string::npos)
        << kept[i];
  }
}

// A restart within the same second finds the earlier run's archives of that second on disk and
// numbers its rotations above them.
TEST_F(RotateTest, RotationNumbersStartAboveArchivesOnDisk) {
  const auto stamp_at = [](std::time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return std::string(buf);
  };
  // The rotation may fall into the next second or two on a slow machine: plant for each.
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> planted;
  for (int k = 0; k < 3; ++k) {
    planted.push_back("log." + stamp_at(now + k) + "_000005.gz");
    std::ofstream(dir_ + "/" + planted.back()) << "old";
  }
  auto h = Make(10, 100);
  LogItem item;
  item.When = std::chrono::system_clock::now();
  item.Mesg = "fresh";
  h->Emit(item);
  h.reset();
  std::vector<std::string> fresh;
  for (const std::string& n : Names()) {
    if (n.ends_with(".gz") && Read(n) != "old") fresh.push_back(n);
  }
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0].ends_with("_000006.gz")) << fresh[0];
  EXPECT_NE(Gunzip(fresh[0]).find("fresh"), std::string::npos);
}

TEST_F(RotateTest, RecoversWhenTheRenameFails) {
  auto h = Make(100, 10);
  EmitSized(*h, 40);
  // The live file vanishes under the handler: its rename at rotation time fails.
  fs::remove(dir_ + "/log");
  ::testing::internal::CaptureStderr();
  EmitSized(*h, 80);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("ERROR: zelk: rename ", 0), 0u) << err;
  // The trace starts where the failure was raised, not in the trap's handler.
  const std::size_t first = err.find('\n') + 1;
  const std::string line = err.substr(first, err.find('\n', first) - first);
  EXPECT_EQ(line.rfind("   (", 0), 0u) << err;
  EXPECT_NE(line.find("rotate.cc:"), std::string::npos) << err;
  EXPECT_TRUE(line.ends_with(") zelk::internal::rotatedHandler::rotate::{lambda}::operator()"))
      << err;
  EXPECT_EQ(err.find("Report"), std::string::npos) << err;
  EmitSized(*h, 30);
  EmitSized(*h, 30);
  h.reset();
  EXPECT_EQ(Read("log").size(), 60u);  // entries after the failure are kept
}

TEST_F(RotateTest, OpenFailureDropsTheEntryAndRetries) {
  auto h = Make(100, 10);
  fs::create_directories(dir_ + "/blocked");
  std::ofstream(dir_ + "/blocked/file") << "";
  ::testing::internal::CaptureStderr();
  EmitSized(*h, 40, "blocked");  // a directory: cannot be opened for writing
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("ERROR: zelk: open ", 0), 0u) << err;
  fs::remove_all(dir_ + "/blocked");
  EmitSized(*h, 40, "blocked");
  h.reset();
  EXPECT_EQ(Read("blocked").size(), 40u);
}

TEST_F(RotateTest, InitLoggingInstallsTheHandler) {
  LogConfig cfg;
  cfg.Path = dir_ + "/logs";
  cfg.Debug = true;
  cfg.Trace = 5;
  ASSERT_FALSE(InitLogging(&cfg));
  EXPECT_TRUE(internal::DebugOn());
  EXPECT_EQ(internal::g_trace_level.load(), 2);
  NewLogger()("hello {{who}}", "who", "file", "trace", "0", "basename", "out");
  EXPECT_NE(Read("logs/out").find(": hello file\n"), std::string::npos);

  cfg.Trace = 1;
  cfg.Debug = false;
  ASSERT_FALSE(InitLogging(&cfg));
  EXPECT_EQ(internal::g_trace_level.load(), 1);
  EXPECT_FALSE(internal::DebugOn());

  LogConfig bad;
  bad.Path = dir_ + "/logs/out/sub";  // below a regular file
  EXPECT_TRUE(InitLogging(&bad));
  internal::SetHandler(nullptr);
  Trace(0);
}

TEST_F(RotateTest, InitLoggingDefaults) {
  setenv("TMPDIR", dir_.c_str(), 1);
  ASSERT_FALSE(InitLogging(nullptr));
  unsetenv("TMPDIR");
  internal::SetHandler(nullptr);
  EXPECT_TRUE(internal::DebugOn());
  EXPECT_TRUE(fs::is_directory(dir_ + "/zelk_test"));
  Debug(false);
}

}  // namespace
}  // namespace zelk
