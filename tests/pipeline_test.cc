// The camera pipeline with stand-in programs: command lines, output logs, restarts with
// back-off, what does and does not count as a breakdown, and the shutdown on SIGTERM/SIGINT.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/pipeline_harness.h"

namespace revevaz_test {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// The messages of the main log from the first that begins with `first` on.
std::vector<std::string> From(const std::vector<std::string>& messages, const std::string& first) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].starts_with(first)) return {messages.begin() + i, messages.end()};
  }
  return {};
}

// The shutdown worker's messages, in order (other workers log in between).
std::vector<std::string> ShutdownMessages(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    for (const char* start : {"收到信号", "终止", "强制终止", "子进程清理完成"}) {
      if (m.starts_with(start)) {
        out.push_back(m);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> EncoderArgs(const std::string& vod) {
  // One option and its value per line.
  // clang-format off
  return {"-f", "rawvideo",
          "-pix_fmt", "rgb24",
          "-s", "1280x720",
          "-r", "25",
          "-i", "-",
          "-c:v", "libx264",
          "-preset", "ultrafast",
          "-tune", "zerolatency",
          "-pix_fmt", "yuv420p",
          "-g", "25",
          "-keyint_min", "25",
          "-sc_threshold", "0",
          "-forced_idr", "1",
          "-f", "hls",
          "-hls_time", "1",
          "-hls_list_size", "15",
          "-hls_flags", "independent_segments+delete_segments",
          "-hls_segment_type", "mpegts",
          "-hls_segment_filename", vod + "/stream%03d.ts",
          "-hls_start_number_source", "generic",
          "-start_number", "0",
          "-flush_packets", "1",
          vod + "/stream.m3u8"};
  // clang-format on
}

// The id that the shutdown message `text` names, or 0 when it is not logged.
int LoggedPid(const std::vector<std::string>& messages, const std::string& text) {
  for (const std::string& m : messages) {
    if (m.starts_with(text + " (PID: ")) return std::stoi(m.substr(text.size() + 7));
  }
  return 0;
}

// The encoder's id in the first "pipeline starting, ppid=<n>, fpid=<n>" message, or 0.
pid_t LoggedEncoderPid(const std::vector<std::string>& messages) {
  const std::vector<std::string> from = From(messages, "pipeline starting, ");
  if (from.empty()) return 0;
  const std::size_t at = from[0].find(", fpid=");
  return at == std::string::npos ? 0 : std::atoi(from[0].c_str() + at + 7);
}

// A program that cannot be started ends the supervisor for good; a forwarder already started
// for that run is killed and reaped first. The shutdown still works: it logs the pid it has
// (a reaped process is not signalled) and exits with 0 after its pause.
TEST(PipelineTest, AFailedStartEndsTheSupervisorButNotTheShutdown) {
  struct Case {
    const char* missing;
    bool forwarder_started;
  };
  const Case cases[] = {{"python3", false}, {"ffmpeg", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    const bool no_python = std::string(c.missing) == "python3";
    PipelineStation st({.with_python = !no_python, .with_ffmpeg = no_python});
    ASSERT_TRUE(st.Start());
    const std::string failure =
        "exec: \"" + std::string(c.missing) + "\": executable file not found in $PATH";
    ASSERT_TRUE(st.WaitForCount("pipeline.Run: " + failure, 1)) << st.LogText("log");
    EXPECT_GE(st.Count(failure), 1) << "the start's trap reports the failure";
    // By the time the supervisor gives up, nothing of the failed run is left, not even a
    // zombie.
    EXPECT_THAT(st.Children(/*zombies_too=*/true), IsEmpty());

    const auto signalled = Clock::now();
    st.station().Signal(SIGTERM);
    EXPECT_EQ(st.station().WaitFor(kPatience), 0);
    EXPECT_GE(Clock::now() - signalled, std::chrono::seconds(1));
    const std::vector<std::string> messages = st.Messages();
    std::vector<std::string> expected = {"收到信号 terminated，开始清理子进程..."};
    if (c.forwarder_started) {
      const int pid = LoggedPid(messages, "终止Python进程");
      EXPECT_GT(pid, 0);
      const std::string p = std::to_string(pid);
      expected.push_back("终止Python进程 (PID: " + p + ")");
      expected.push_back("强制终止Python进程 (PID: " + p + ")");
    }
    expected.push_back("子进程清理完成，退出程序");
    EXPECT_THAT(ShutdownMessages(messages), ElementsAreArray(expected));
    EXPECT_EQ(st.Count("starting pipeline..."), 1) << "no start after a failed one";
    EXPECT_EQ(st.Count("pipeline starting, ", true), 0);
    EXPECT_TRUE(st.Events("ffmpeg").empty());
  }
}

TEST(PipelineTest, CommandLinesOutputsAndShutdownBySignal) {
  struct Case {
    int sig;
    const char* sig_text;
    int second_sig;  // sent during the 1 s pause
    const char* model;
    const char* targets;
    bool ignore_term;  // both stand-ins
  };
  const Case cases[] = {
      // Children that ignore SIGTERM are ended by the SIGKILL after the pause.
      {SIGTERM, "terminated", SIGINT, "birds.pt", "bird,cat", true},
      // Empty model and targets still come as arguments of their own.
      {SIGINT, "interrupt", SIGTERM, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig_text);
    const std::string plan = c.ignore_term ? "run term=ignore" : "run";
    PipelineStation st(
        {.python_plan = {plan}, .ffmpeg_plan = {plan}, .model = c.model, .targets = c.targets});
    ASSERT_TRUE(st.Start());
    const nlohmann::json py = st.WaitForEvent("python3", "start", 0);
    const nlohmann::json ff = st.WaitForEvent("ffmpeg", "start", 0);
    ASSERT_FALSE(py.is_null() || ff.is_null()) << st.LogText("log");
    const std::vector<std::string> forwarder_args = {
        st.script_path(), "--port", std::to_string(st.pipe_port()), "--model", c.model,
        "--targets",      c.targets};
    EXPECT_EQ(py["argv"].get<std::vector<std::string>>(), forwarder_args);
    EXPECT_EQ(ff["argv"].get<std::vector<std::string>>(), EncoderArgs(st.vod_dir()));
    // The station's own blocking of SIGTERM and SIGINT does not reach its children.
    EXPECT_TRUE(py["blocked"].empty()) << py.dump();
    EXPECT_TRUE(ff["blocked"].empty()) << ff.dump();

    const int ppid = py["pid"], fpid = ff["pid"];
    const std::string pids = "ppid=" + std::to_string(ppid) + ", fpid=" + std::to_string(fpid);
    ASSERT_TRUE(st.WaitForCount("pipeline starting, " + pids, 1)) << st.LogText("log");
    EXPECT_TRUE(WaitUntil([&] {
      return st.LogText("python.output").find("python3 stand-in run 0: started") !=
                 std::string::npos &&
             st.LogText("ffmpeg2.output").find("ffmpeg stand-in run 0: started") !=
                 std::string::npos &&
             st.LogText("ffmpeg2.output").find("ffmpeg stand-in run 0: stdout") !=
                 std::string::npos;
    })) << st.LogText("python.output")
        << st.LogText("ffmpeg2.output");

    st.station().Signal(c.sig);
    ASSERT_TRUE(st.WaitForCount("终止ffmpeg#2进程", 1, true));
    st.station().Signal(c.second_sig);
    EXPECT_EQ(st.station().WaitFor(kPatience), 0);

    const std::string p = std::to_string(ppid), f = std::to_string(fpid);
    EXPECT_THAT(ShutdownMessages(st.Messages()),
                ElementsAreArray(std::vector<std::string>{
                    "收到信号 " + std::string(c.sig_text) + "，开始清理子进程...",
                    "终止Python进程 (PID: " + p + ")", "终止ffmpeg#2进程 (PID: " + f + ")",
                    "强制终止Python进程 (PID: " + p + ")", "强制终止ffmpeg#2进程 (PID: " + f + ")",
                    "子进程清理完成，退出程序"}));
    // Processes ended by the shutdown's signals are no breakdown.
    EXPECT_EQ(st.Count("pipeline break down", true), 0) << st.LogText("log");
    // One SIGTERM each, whatever the second signal; and both are gone afterwards. A child
    // that ends on SIGTERM may take the other's SIGTERM away: the clean-up of its run kills
    // the other before that one has noted the signal.
    for (const char* program : {"python3", "ffmpeg"}) {
      const std::vector<nlohmann::json> sigs = st.Events(program, "signal");
      if (c.ignore_term) {
        EXPECT_EQ(sigs.size(), 1u) << program;
      } else {
        EXPECT_LE(sigs.size(), 1u) << program;
      }
      for (const nlohmann::json& s : sigs) EXPECT_EQ(s["sig"], SIGTERM) << program;
    }
    EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(ppid) && !ProcessRunning(fpid); }));
  }
}

TEST(PipelineTest, ForwarderExitingWithZeroStartsNoNewRun) {
  PipelineStation st({.python_plan = {"exit status=0 after=0.5"}, .ffmpeg_plan = {"run"}});
  ASSERT_TRUE(st.Start());
  ASSERT_FALSE(st.WaitForEvent("python3", "exit", 0).is_null());
  // The encoder's id as the station logged it: on a busy machine the clean-up may kill the
  // encoder stand-in before it has started far enough to note its own start.
  ASSERT_TRUE(st.WaitForCount("pipeline starting, ", 1, true)) << st.LogText("log");
  const pid_t fpid = LoggedEncoderPid(st.Messages());
  ASSERT_GT(fpid, 0) << st.LogText("log");
  // The clean-up kills the encoder and its watcher reaps it: no zombie is left.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(fpid); }));
  // A counted end would have restarted the pipeline after 2 s.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(st.Events("python3", "start").size(), 1u);
  EXPECT_EQ(st.Count("pipeline break down", true), 0) << st.LogText("log");
  EXPECT_EQ(st.Count("starting pipeline..."), 1);
  EXPECT_TRUE(st.Children().empty());
}

TEST(PipelineTest, SeveralReportsOfOneRunCauseOneRestart) {
  // The encoder takes some input and exits with 3 while the forwarder keeps writing: its
  // watcher reports the exit and the copy worker its failed write.
  PipelineStation st(
      {.python_plan = {"stream", "run"}, .ffmpeg_plan = {"read-exit bytes=65536 status=3", "run"}});
  ASSERT_TRUE(st.Start());
  ASSERT_FALSE(st.WaitForEvent("ffmpeg", "start", 1).is_null()) << st.LogText("log");
  ASSERT_FALSE(st.WaitForEvent("python3", "start", 1).is_null()) << st.LogText("log");
  ASSERT_TRUE(st.WaitForCount("pipeline starting, ", 2, true));
  st.station().Stop();
  const std::vector<std::string> messages = st.Messages();
  EXPECT_EQ(st.Count("pipeline break down, err=", true), 1) << st.LogText("log");
  EXPECT_THAT(From(messages, "pipeline break down")[0],
              AnyOf("pipeline break down, err=exit status 3",
                    "pipeline break down, err=write: broken pipe"));
  EXPECT_EQ(st.Events("python3", "start").size(), 2u);
}

// The pipes among the open descriptors of a process ("pipe:[<inode>]").
std::set<std::string> PipesOf(pid_t pid) {
  namespace fs = std::filesystem;
  std::set<std::string> pipes;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("pipe:")) pipes.insert(target);
  }
  return pipes;
}

// A program that leaves a worker behind, holding its standard streams, and exits with 1: the
// exit is a breakdown all the same, the pipeline restarts after the back-off, and the station
// keeps none of the pipes the worker still holds (neither the output logs' nor the frames').
TEST(PipelineTest, AWorkerLeftBehindDoesNotHideTheEndOfItsProgram) {
  struct Case {
    const char* program;  // the one that leaves a worker behind
    std::vector<std::string> python_plan, ffmpeg_plan;
  };
  const Case cases[] = {
      // The frame copy waits for input the worker could still write.
      {"python3", {"exit status=1 linger=1", "run"}, {"run"}},
      // The frame copy waits to write into input the worker never reads.
      {"ffmpeg", {"stream", "run"}, {"exit status=1 after=0.5 linger=1", "run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    PipelineStation st({.python_plan = c.python_plan, .ffmpeg_plan = c.ffmpeg_plan});
    ASSERT_TRUE(st.Start());
    const nlohmann::json linger = st.WaitForEvent(c.program, "linger", 0);
    ASSERT_FALSE(linger.is_null()) << st.LogText("log");
    const pid_t worker = linger["child"];
    struct Reaper {
      pid_t pid;
      ~Reaper() { kill(pid, SIGKILL); }
    } reaper{worker};

    ASSERT_TRUE(st.WaitForCount("pipeline break down, err=exit status 1", 1)) << st.LogText("log");
    const nlohmann::json py = st.WaitForEvent("python3", "start", 1);
    const nlohmann::json ff = st.WaitForEvent("ffmpeg", "start", 1);
    ASSERT_FALSE(py.is_null() || ff.is_null()) << st.LogText("log");
    EXPECT_TRUE(ProcessRunning(worker)) << "the worker was to outlive the restart";
    std::vector<LogEntry> breakdowns, starts;
    for (const LogEntry& e : st.Entries()) {
      if (e.message.starts_with("pipeline break down")) breakdowns.push_back(e);
      if (e.message == "starting pipeline...") starts.push_back(e);
    }
    ASSERT_EQ(breakdowns.size(), 1u) << st.LogText("log");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1].ms - breakdowns[0].ms, 2000);

    // Only the new run's processes are left, and what the station held of the old run is
    // closed although the worker keeps its side open.
    std::vector<pid_t> run = {py["pid"], ff["pid"]};
    std::sort(run.begin(), run.end());
    EXPECT_TRUE(WaitUntil([&] {
      std::vector<pid_t> children = st.Children();
      std::sort(children.begin(), children.end());
      return children == run;
    }));
    const std::set<std::string> held = PipesOf(worker);
    EXPECT_FALSE(held.empty());
    EXPECT_TRUE(WaitUntil([&] {
      for (const std::string& pipe : PipesOf(st.station().pid())) {
        if (held.count(pipe) != 0) return false;
      }
      return true;
    })) << "the station still holds a pipe of the old run";
    kill(worker, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(worker); }));
  }
}

// Waits of 2, 3 and 5 s after quick breakdowns; a run that stays up 30 s is healthy and resets
// the back-off, so its breakdown is followed by 2 s again; a forwarder ending with 0 ends the
// restarts. Each wait is measured between the breakdown's entry and the next start's entry,
// both written by the supervisor around its sleep.
TEST(PipelineTest, BackOffGrowsAndAHealthyRunResetsIt) {
  PipelineStation st({.python_plan = {"exit status=1", "exit status=1", "exit status=1",
                                      "exit status=1 after=31", "exit status=0"},
                      .ffmpeg_plan = {"run"}});
  ASSERT_TRUE(st.Start());
  ASSERT_TRUE(
      WaitUntil([&] { return st.Count("starting pipeline...") >= 5; }, std::chrono::seconds(150)))
      << st.LogText("log");
  ASSERT_FALSE(st.WaitForEvent("python3", "exit", 4).is_null());

  struct Wait {
    int at_least_s;
    int below_s;  // the next wait of the sequence: a wrong doubling shows
  };
  const Wait waits[] = {{2, 3}, {3, 5}, {5, 9}, {2, 3}};
  std::vector<LogEntry> breakdowns, starts, healthy;
  for (const LogEntry& e : st.Entries()) {
    if (e.message == "pipeline break down, err=exit status 1") breakdowns.push_back(e);
    if (e.message == "starting pipeline...") starts.push_back(e);
    if (e.message == "pipeline is healthy") healthy.push_back(e);
  }
  ASSERT_EQ(breakdowns.size(), 4u) << st.LogText("log");
  ASSERT_EQ(starts.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const long long ms = starts[i + 1].ms - breakdowns[i].ms;
    EXPECT_GE(ms, waits[i].at_least_s * 1000);
    EXPECT_LT(ms, waits[i].below_s * 1000);
  }
  // The fourth run lived past one health period.
  ASSERT_EQ(healthy.size(), 1u);
  EXPECT_GT(healthy[0].ms, starts[3].ms);
  EXPECT_LT(healthy[0].ms, breakdowns[3].ms);
  EXPECT_EQ(st.Events("python3", "start").size(), 5u);
  // The fifth forwarder ended with 0: no breakdown, no sixth run.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(st.Count("starting pipeline..."), 5);
}

}  // namespace
}  // namespace revevaz_test
