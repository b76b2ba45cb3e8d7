// A start of the camera pipeline that fails after its programs were launched, run in-process
// with stand-ins for both programs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/testing/temp_dir.h"
#include "station/config.h"
#include "station/pipeline.h"
#include "zelk/base.h"
#include "zelk/item.h"
#include "zelk/internal.h"

namespace station {
namespace {

// Runs out of memory for the entry that announces a started pair, as a shortage would, and
// takes every other entry.
class ShortOnAnnouncement : public zelk::Handler {
 public:
  ShortOnAnnouncement() : previous_(zelk::internal::SetHandler(this)) {}
  ~ShortOnAnnouncement() override { zelk::internal::SetHandler(previous_); }
  void Emit(zelk::LogItem& entry) override {
    std::string text;
    entry.AppendTo(&text);
    if (text.find("pipeline starting") != std::string::npos) throw std::bad_alloc();
  }

 private:
  zelk::Handler* previous_;
};

// PATH pointing at a folder in which "python3" and "ffmpeg" only wait; restored on the way out.
class StandInPath {
 public:
  explicit StandInPath(const std::string& dir) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    for (const char* name : {"python3", "ffmpeg"}) {
      const std::string path = dir + "/" + name;
      std::ofstream(path) << "#!/bin/sh\nexec sleep 300\n";
      ::chmod(path.c_str(), 0755);
    }
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~StandInPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

bool Gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(PipelineStartTest, AFailedStartLeavesNothingRunning) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  logInfo = zelk::NewLogger();
  const StandInPath path(tmp.path());
  Pipeline p;
  p.Port = 12345;
  p.WorkDir = tmp.path();
  const trisk::Error err = [&] {
    const ShortOnAnnouncement short_handler;
    return p.Start(std::make_shared<BreakdownQueue>(3));
  }();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errnum(), ENOMEM) << err.Text();
  ASSERT_GT(p.ppid.load(), 0) << "the forwarder was never launched";
  ASSERT_GT(p.fpid.load(), 0) << "the encoder was never launched";
  // Reaped, not only killed: a zombie would still answer.
  EXPECT_TRUE(Gone(p.ppid.load())) << "the forwarder runs on unwatched";
  EXPECT_TRUE(Gone(p.fpid.load())) << "the encoder runs on unwatched";
  for (const pid_t pid : {p.ppid.load(), p.fpid.load()}) {
    if (!Gone(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace station
