// A start of the camera pipeline that fails after its programs were launched, run in-process
// with stand-ins for both programs.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/testing/temp_dir.h"
#include "station/config.h"
#include "station/pipeline.h"
#include "station/test_util.h"
#include "zelk/base.h"
#include "zelk/internal.h"
#include "zelk/item.h"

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

bool Gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(PipelineStartTest, AFailedStartLeavesNothingRunning) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  logInfo = zelk::NewLogger();
  const testing::StandInPath path(tmp.path());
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
