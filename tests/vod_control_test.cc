// Starts and stops of video on demand against a running station and the rozize stand-in, with
// stand-in pullers started by the test. A start or stop kills every matching puller of the
// host, so these tests hold the ctest resource lock "vod_pullers" and the host-wide lock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/vod_support.h"

namespace revevaz_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kKilled = 128 + 9;  // the exit status ChildProcess reports after SIGKILL

// Whether a stand-in is still running a while after the kills of a start or stop were sent
// (they all go out before the reply). The grace only lets a wrong kill show; a stand-in that
// no one signals never ends, so the check cannot fail for a correct station.
bool Running(ChildProcess& p) { return !p.WaitFor(std::chrono::seconds(1)).has_value(); }

// Waits until the child runs its own program, so the process table shows its name and
// arguments rather than those of the test that forked it.
bool Execed(ChildProcess& p, const std::string& name) {
  return WaitUntil([&] {
    const std::vector<std::string> args = CommandLine(p.pid());
    return !args.empty() && args[0].ends_with("/" + name);
  });
}

// Stand-ins that look like pullers of earlier starts, and two that must survive any kill.
struct Standins {
  ChildProcess* pullers[2];
  ChildProcess* others[2];
};

class VodControlTest : public VodTest {
 protected:
  // Taken before the fixture starts anything and given back after it has ended everything.
  HostPullerLock host_lock_;

  Standins StartStandins() {
    Standins s{};
    s.pullers[0] = &StartStandin("ffmpeg", {"-i", "rtsp://old/1", "-f", "rawvideo",
                                            "tcp://127.0.0.1:" + std::to_string(pipeline_port())});
    s.pullers[1] = &StartStandin("ffmpeg-old", {"-i", "x", "tcp://127.0.0.1:9"});
    // The name lacks "ffmpeg"; the command line lacks the forwarder address (an encoder).
    s.others[0] = &StartStandin("notapuller", {"tcp://127.0.0.1:9"});
    s.others[1] = &StartStandin("ffmpeg", {"-f", "hls", Site() + "/data/vod/stream.m3u8"});
    for (ChildProcess* p : {s.pullers[0], s.pullers[1], s.others[0], s.others[1]}) {
      EXPECT_TRUE(p->started()) << p->error();
    }
    EXPECT_TRUE(Execed(*s.pullers[0], "ffmpeg"));
    EXPECT_TRUE(Execed(*s.pullers[1], "ffmpeg-old"));
    EXPECT_TRUE(Execed(*s.others[0], "notapuller"));
    EXPECT_TRUE(Execed(*s.others[1], "ffmpeg"));
    return s;
  }

  // The pullers the station has started, by the pids it logged.
  std::vector<int> StartedPullers() { return PidsAfter(Log(), "ffmpeg#1进程启动成功 (PID: "); }
};

TEST_F(VodControlTest, StartRefusalsLeavePullersAlone) {
  CameraListener down;
  down.Close();
  StartStation({{1, "down", down.Url()}, {2, "bad", "rtsp://127.0.0.1:x/live"}, {3, "empty", ""}},
               StartRozize());
  ASSERT_TRUE(WaitForLogin(true)) << rozize().Record();
  const Standins s = StartStandins();

  // Refused before rozize is asked.
  struct Case {
    const char* target;
    std::int64_t code;
    std::string mesg;
  };
  const Case before_rozize[] = {
      {"/api/vod/abc", 400, ""},
      {"/api/vod/7", 404, "节点#7对应的摄像头不存在"},
      {"/api/vod/12345", 404, "节点#12,345对应的摄像头不存在"},
      {"/api/vod/0", 404, "节点#0对应的摄像头不存在"},
      {"/api/vod/-3", 404, "节点#-3对应的摄像头不存在"},
  };
  for (const Case& c : before_rozize) {
    SCOPED_TRACE(c.target);
    const ReplyDoc r = Api("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(r.mesg, c.mesg);
    }
  }
  EXPECT_THAT(rozize().Record(), Not(HasSubstr("\"poll\"")));

  // Refused after rozize has kept the node's link.
  const Case after_rozize[] = {
      {"/api/vod/1", 503, "节点#1对应的摄像头无法连通"},
      {"/api/vod/3", 503, "节点#3对应的摄像头无法连通"},
      {"/api/vod/2", 500,
       "Request failed due to a technical issue. Please retry later or contact support."},
  };
  for (const Case& c : after_rozize) {
    SCOPED_TRACE(c.target);
    const ReplyDoc r = Api("GET", c.target);
    EXPECT_EQ(r.code, c.code) << r.body;
    EXPECT_EQ(r.mesg, c.mesg);
  }
  for (const char* keep : {"\"keep\": 1", "\"keep\": 3", "\"keep\": 2"}) {
    EXPECT_THAT(rozize().Record(), HasSubstr(keep));
  }
  for (ChildProcess* p : {s.pullers[0], s.pullers[1], s.others[0], s.others[1]}) {
    EXPECT_TRUE(Running(*p));
  }
  EXPECT_TRUE(StartedPullers().empty());
  EXPECT_THAT(Log(), Not(HasSubstr("清理拉流进程...")));
}

TEST_F(VodControlTest, StartReplacesThePullers) {
  CameraListener up;
  ASSERT_NE(up.port(), 0);
  StartStation({{4, "前门", up.Url()}}, StartRozize());
  ASSERT_TRUE(WaitForLogin(true)) << rozize().Record();
  const Standins s = StartStandins();
  WriteFile(VodDir() + "/stream.m3u8", "#EXTM3U\n");

  const ReplyDoc first = Api("GET", "/api/vod/4");
  EXPECT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.body, "{\n    \"code\": 200\n}\n");
  for (ChildProcess* p : s.pullers) {
    EXPECT_EQ(p->WaitFor(kPatience), kKilled);
    EXPECT_TRUE(WaitForLog("发现拉流进程" + std::to_string(p->pid()) + ": "));
    EXPECT_TRUE(WaitForLog("成功终止拉流进程" + std::to_string(p->pid())));
  }
  for (ChildProcess* p : s.others) EXPECT_TRUE(Running(*p));
  // A start leaves the VOD directory as it is.
  EXPECT_TRUE(fs::exists(VodDir() + "/stream.m3u8"));

  ASSERT_TRUE(WaitForLog("开始处理[前门]（节点4）: " + up.Url()));
  std::vector<int> started = StartedPullers();
  ASSERT_EQ(started.size(), 1u) << Log();
  EXPECT_THAT(Log(), HasSubstr("启动ffmpeg#1进程拉取摄像头 前门"));
  EXPECT_THAT(Log(), HasSubstr("ffmpeg#1进程启动成功 (PID: " + std::to_string(started[0]) +
                               "), 拉取摄像头: 前门"));
  const std::vector<std::string> args = CommandLine(started[0]);
  const std::vector<std::string> want = {"-rtsp_transport",
                                         "tcp",
                                         "-rtsp_flags",
                                         "prefer_tcp",
                                         "-fflags",
                                         "nobuffer",
                                         "-thread_queue_size",
                                         "1024",
                                         "-analyzeduration",
                                         "1000000",
                                         "-i",
                                         up.Url(),
                                         "-r",
                                         "25",
                                         "-s",
                                         "1280x720",
                                         "-pix_fmt",
                                         "rgb24",
                                         "-f",
                                         "rawvideo",
                                         "tcp://127.0.0.1:" + std::to_string(pipeline_port())};
  ASSERT_EQ(args.size(), 22u);
  EXPECT_TRUE(args[0].ends_with("ffmpeg")) << args[0];
  EXPECT_THAT(std::vector<std::string>(args.begin() + 1, args.end()), ElementsAreArray(want));

  // The next start kills the station's own puller; its watcher sees the kill.
  EXPECT_EQ(Api("GET", "/api/vod/4").code, 200);
  EXPECT_TRUE(WaitForLog("ffmpeg#1进程 (PID: " + std::to_string(started[0]) +
                         ") 异常退出: signal: killed"));
  EXPECT_TRUE(WaitUntil([&] { return Gone(started[0]); }));
  ASSERT_TRUE(WaitUntil([&] { return StartedPullers().size() == 2; }));

  // The stop ends the last one.
  EXPECT_EQ(Api("DELETE", "/api/vod").code, 200);
  const int last = StartedPullers()[1];
  EXPECT_TRUE(WaitUntil([&] { return Gone(last); }));
  for (ChildProcess* p : s.others) EXPECT_TRUE(Running(*p));
}

// The shutdown ends the pipeline's programs only: a camera puller started by a VOD start goes
// on running after the station has exited.
TEST_F(VodControlTest, ShutdownLeavesThePullersRunning) {
  // The puller outlives its parent, the station: this test adopts it then, so that it can reap
  // it at the end whatever the host's first process does with orphans.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  CameraListener up;
  ASSERT_NE(up.port(), 0);
  StartStation({{4, "前门", up.Url()}}, StartRozize());
  ASSERT_TRUE(WaitForLogin(true)) << rozize().Record();
  EXPECT_EQ(Api("GET", "/api/vod/4").code, 200);
  ASSERT_TRUE(WaitUntil([&] { return StartedPullers().size() == 1; })) << Log();
  const int puller = StartedPullers()[0];

  station().Signal(SIGTERM);
  EXPECT_EQ(station().WaitFor(kPatience), 0);
  EXPECT_THAT(Log(), HasSubstr("子进程清理完成，退出程序"));
  // Still there a moment after the station has gone, and still the puller it started.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(Gone(puller));
  const std::vector<std::string> args = CommandLine(puller);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "tcp://127.0.0.1:" + std::to_string(pipeline_port()));
  EXPECT_EQ(ParentOf(puller), getpid());
  // It was started on this test's behalf: end it here rather than leave it to the harness.
  kill(puller, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(puller, &status, 0), puller);
  EXPECT_TRUE(WIFSIGNALED(status));
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Each puller's watcher logs how it ended: stand-ins that end at once, cleanly or with a
// status, as pullers do whose camera stream ends or fails.
TEST_F(VodControlTest, WatcherLogsHowEachPullerEnded) {
  CameraListener up;
  ASSERT_NE(up.port(), 0);
  StartStation({{1, "ends", up.Url("/exit-0")}, {2, "fails", up.Url("/exit-3")}}, StartRozize());
  ASSERT_TRUE(WaitForLogin(true)) << rozize().Record();
  struct Case {
    const char* target;
    const char* end;
  };
  const Case cases[] = {
      {"/api/vod/1", ") 正常退出"},
      {"/api/vod/2", ") 异常退出: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = StartedPullers().size();
    EXPECT_EQ(Api("GET", c.target).code, 200);
    ASSERT_TRUE(WaitUntil([&] { return StartedPullers().size() == before + 1; })) << Log();
    const std::string watcher = "ffmpeg#1进程 (PID: " + std::to_string(StartedPullers().back());
    EXPECT_TRUE(WaitForLog(watcher + c.end)) << Log();
  }
}

// A puller that cannot be started is only logged: the start still answers code 200.
TEST_F(VodControlTest, APullerThatCannotStartIsOnlyLogged) {
  CameraListener up;
  ASSERT_NE(up.port(), 0);
  const std::string empty = tmp_ / "empty";
  fs::create_directories(empty);
  StartStation({{1, "cam", up.Url()}}, StartRozize(), empty);
  ASSERT_TRUE(WaitForLogin(true)) << rozize().Record();

  const ReplyDoc r = Api("GET", "/api/vod/1");
  EXPECT_EQ(r.body, "{\n    \"code\": 200\n}\n");
  ASSERT_TRUE(WaitForLog("开始处理[cam]（节点1）: " + up.Url())) << Log();
  const std::string log = Log();
  const std::size_t failed =
      log.find("启动ffmpeg#1进程失败: exec: \"ffmpeg\": executable file not found in $PATH");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(log.find("启动ffmpeg#1进程拉取摄像头 cam"), failed);
  EXPECT_LT(failed, log.find("开始处理[cam]"));
  EXPECT_THAT(log, Not(HasSubstr("ffmpeg#1进程启动成功")));
}

TEST_F(VodControlTest, StopKillsPullersAndEmptiesTheVodDirectory) {
  StartStation({{1, "cam", "rtsp://127.0.0.1:1/live"}}, StartRozize());
  ASSERT_TRUE(WaitForLogin(true)) << rozize().Record();
  const Standins s = StartStandins();
  WriteFile(VodDir() + "/stream.m3u8", "#EXTM3U\n");
  WriteFile(VodDir() + "/stream000.ts", "segment");
  fs::create_directories(VodDir() + "/keep");
  WriteFile(VodDir() + "/keep/inner.ts", "kept");

  const ReplyDoc r = Api("DELETE", "/api/vod");
  EXPECT_EQ(r.body, "{\n    \"code\": 200\n}\n");
  for (ChildProcess* p : s.pullers) EXPECT_EQ(p->WaitFor(kPatience), kKilled);
  for (ChildProcess* p : s.others) EXPECT_TRUE(Running(*p));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(VodDir())) {
    left.push_back(e.path().lexically_relative(VodDir()).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "keep/inner.ts"}));
  EXPECT_THAT(rozize().Record(), HasSubstr("\"keep\": 0"));
  for (const char* line : {"清理拉流进程...", "清理VOD目录文件: ", "已删除文件: stream.m3u8",
                           "已删除文件: stream000.ts", "VOD目录清理完成，共删除 2 个文件"}) {
    EXPECT_TRUE(WaitForLog(line)) << line;
  }

  // Again, with no puller left and no VOD directory.
  fs::remove_all(VodDir());
  EXPECT_EQ(Api("DELETE", "/api/vod").code, 200);
  EXPECT_TRUE(WaitForLog("没有发现拉流进程"));
  EXPECT_TRUE(WaitForLog("VOD目录不存在，跳过清理"));

  // And with a plain file where the directory should be: it exists but cannot be listed.
  WriteFile(VodDir(), "not a directory");
  EXPECT_EQ(Api("DELETE", "/api/vod").code, 200);
  EXPECT_TRUE(WaitForLog("读取VOD目录失败: ")) << Log();
  EXPECT_EQ(ReadFile(VodDir()), "not a directory");
}

// Each request runs on a thread of its own that ends with it: whatever the libraries a start or
// stop calls keep per thread must not stay behind. The first cycles warm the station up; the
// rest must leave its resident size where they found it.
TEST_F(VodControlTest, StartsAndStopsLeaveMemoryFlat) {
  constexpr int kWarm = 20;
  constexpr int kCycles = 200;
  constexpr long long kSlack = 4ll << 20;
  CameraListener up;
  ASSERT_NE(up.port(), 0);
  // A sanitized station holds freed memory back (up to 256 MB by default) to catch late uses;
  // with a small hold its resident size follows what it uses. Other builds ignore the setting.
  const char* asan = std::getenv("ASAN_OPTIONS");
  StartStation({{1, "cam", up.Url()}}, StartRozize(), "",
               {std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "quarantine_size_mb=1"});
  ASSERT_TRUE(WaitForLogin(true)) << rozize().Record();

  long long warm = 0;
  for (int i = 1; i <= kCycles; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Api("GET", "/api/vod/1").code, 200);
    ASSERT_EQ(Api("DELETE", "/api/vod").code, 200);
    up.Drain();  // the start's probe
    if (i == kWarm) warm = ResidentBytes(station().pid());
  }
  const long long after = ResidentBytes(station().pid());
  ASSERT_GT(warm, 0);
  EXPECT_LT(after - warm, kSlack) << "resident " << (warm >> 10) << " kB after " << kWarm
                                  << " cycles, " << (after >> 10) << " kB after " << kCycles;
}

TEST_F(VodControlTest, FailedLoginRefusesStartAndStop) {
  CameraListener up;
  StartStation({{1, "cam", up.Url()}}, StartRozize("not-the-password"));
  ASSERT_TRUE(WaitForLogin(false)) << rozize().Record();
  // The failure is reported twice, by the exchange's trap and then by the login's, which
  // reports it after keeping it: from then on keep-link requests fail at once.
  ASSERT_TRUE(WaitUntil([&] {
    return PidsAfter(Log(), "VORN/invalid user or password").size() >= 2;
  })) << Log();
  const Standins s = StartStandins();
  WriteFile(VodDir() + "/stream.m3u8", "#EXTM3U\n");

  const std::string refused = "rozize服务异常: VORN/invalid user or password";
  for (const char* method_target : {"GET /api/vod/1", "DELETE /api/vod"}) {
    const std::string m(method_target);
    const ReplyDoc r = Api(m.substr(0, m.find(' ')), m.substr(m.find(' ') + 1));
    EXPECT_EQ(r.code, 500) << m;
    EXPECT_EQ(r.mesg, refused) << m;
  }
  for (ChildProcess* p : {s.pullers[0], s.pullers[1], s.others[0], s.others[1]}) {
    EXPECT_TRUE(Running(*p));
  }
  EXPECT_TRUE(fs::exists(VodDir() + "/stream.m3u8"));
  EXPECT_THAT(rozize().Record(), Not(HasSubstr("\"poll\"")));
}

}  // namespace
}  // namespace revevaz_test
