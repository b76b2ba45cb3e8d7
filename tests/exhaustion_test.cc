// The station once no task can be made: it runs as a user of its own (setpriv) under a limit of
// tasks (RLIMIT_NPROC, which counts every thread and process of the real user and is not
// enforced for root), lowered on the running station. What needs no new task goes on: a
// malformed datagram is reported and the ingest keeps answering, a pipeline that cannot be
// restarted stays down without taking the process with it, and a VOD stop answers.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/test_client.h"
#include "platform/look_path.h"
#include "tests/ingest_harness.h"
#include "tests/vod_support.h"

#ifndef REVEVAZ_PYTHON
#error "REVEVAZ_PYTHON must name the real Python interpreter (for the stand-ins)"
#endif

namespace revevaz_test {
namespace {

namespace fs = std::filesystem;
using platform::http::testing::Conn;
using platform::http::testing::Response;

// The real user id of a task, from /proc/<pid>[/task/<tid>]/status; -1 when it is gone.
long long RealUid(const std::string& proc_dir) {
  const std::string status = ReadFile(proc_dir + "/status");
  const std::size_t at = status.find("\nUid:\t");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6));
}

// How many tasks (threads of every process) the user has now: what RLIMIT_NPROC counts.
int TasksOf(uid_t uid) {
  int tasks = 0;
  std::error_code ec;
  for (const fs::directory_entry& p : fs::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const fs::directory_entry& t : fs::directory_iterator(p.path() / "task", ec)) {
      if (RealUid(t.path()) == static_cast<long long>(uid)) ++tasks;
    }
  }
  return tasks;
}

// A user id no process runs as, so that the station's tasks are the only ones of its user.
uid_t UnusedUid() {
  for (uid_t uid = 61000 + static_cast<uid_t>(getpid() % 2000);; ++uid) {
    if (TasksOf(uid) == 0) return uid;
  }
}

// Runs fn in a child process as uid (groups too); whether it returned true.
template <class Fn>
bool AsUser(uid_t uid, Fn fn) {
  const pid_t helper = fork();
  if (helper < 0) return false;
  if (helper == 0) {
    // Raw calls: the child of a threaded process may only make async-signal-safe calls.
    const bool ok = syscall(SYS_setgroups, 0, nullptr) == 0 &&
                    syscall(SYS_setresgid, uid, uid, uid) == 0 &&
                    syscall(SYS_setresuid, uid, uid, uid) == 0 && fn();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A Python interpreter the station's user may run: the one the build found, unless it lies
// in a folder closed to other users, else the system's own; "" when there is none.
std::string InterpreterFor(uid_t uid) {
  for (const std::string& candidate : {std::string(REVEVAZ_PYTHON), std::string("/usr/bin/python3"),
                                       std::string("/bin/python3")}) {
    if (AsUser(uid, [&] { return access(candidate.c_str(), X_OK) == 0; })) return candidate;
  }
  return "";
}

// Installs the pipeline stand-in under `name` in `bin`, run by `python`.
void InstallStandIn(const std::string& bin, const std::string& name, const std::string& python) {
  const std::string path = bin + "/" + name;
  WriteFile(path, "#!" + python + "\n" +
                      ReadFile(std::string(REVEVAZ_SOURCE_DIR) + "/tests/pipeline_standin.py"));
  chmod(path.c_str(), 0755);
}

// A station of its own user, with the stand-ins for its camera pipeline.
class LimitedStationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the station as another user needs root";
    if (!platform::LookPath("setpriv").ok()) GTEST_SKIP() << "no setpriv on the PATH";
    ASSERT_FALSE(tmp_.path().empty());
    uid_ = UnusedUid();
    const std::string python = InterpreterFor(uid_);
    if (python.empty()) GTEST_SKIP() << "no Python interpreter the station's user may run";
    fs::create_directories(tmp_ / "bin");
    InstallStandIn(tmp_ / "bin", "python3", python);
    InstallStandIn(tmp_ / "bin", "ffmpeg", python);
    SetPlans({"run"}, {"run"});
  }

  void TearDown() override {
    // Whatever the test left, the station ends without a limit in its way.
    if (station_ != nullptr && Running()) SetTaskLimit(RLIM_INFINITY);
  }

  // One plan line per run of each stand-in (tests/pipeline_standin.py).
  void SetPlans(const std::vector<std::string>& python, const std::vector<std::string>& ffmpeg) {
    auto write = [&](const std::string& name, const std::vector<std::string>& lines) {
      std::string text;
      for (const std::string& l : lines) text += l + "\n";
      WriteFile(tmp_ / (name + ".plan"), text);
    };
    write("python3", python);
    write("ffmpeg", ffmpeg);
  }

  // Starts the station as uid_ with the given rozize settings and waits until it serves HTTP
  // and answers a UDP probe.
  void StartStation(const std::string& rozize_settings) {
    http_port_ = FreePort();
    WriteFile(tmp_ / "settings.yaml",
              StationSettings(http_port_, FreePort(), {{1, "cam", "rtsp://127.0.0.1:9/cam"}},
                              rozize_settings));
    // The station writes its folders and logs here, and the stand-ins their records.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(tmp_.path())) {
      ASSERT_EQ(lchown(e.path().c_str(), uid_, uid_), 0) << e.path();
    }
    ASSERT_EQ(lchown(tmp_.path().c_str(), uid_, uid_), 0);

    const char* path = std::getenv("PATH");
    ChildProcess::Options o;
    o.argv = {"setpriv",
              "--reuid=" + std::to_string(uid_),
              "--regid=" + std::to_string(uid_),
              "--clear-groups",
              "--",
              RevevazPath(),
              "-config",
              tmp_ / "settings.yaml"};
    o.cwd = tmp_.path();
    o.stdout_path = tmp_ / "stdout";
    o.stderr_path = tmp_ / "stderr";
    o.env = {"PATH=" + (tmp_ / "bin") + (path != nullptr ? std::string(":") + path : ""),
             "STANDIN_DIR=" + tmp_.path()};
    station_ = std::make_unique<ChildProcess>(o);
    ASSERT_TRUE(station_->started()) << station_->error();
    IngestClient udp(http_port_);
    ASSERT_TRUE(udp.ok());
    ASSERT_TRUE(WaitUntil([&] {
      return !Running() || (!HttpGet(http_port_, "/api/vod").empty() && udp.sender().Probe().ok());
    }));
    ASSERT_TRUE(Running()) << Console();
  }

  // Sets the station's limit of tasks (the soft one; the hard one is left as it is, and
  // RLIM_INFINITY sets the soft one back up to it). Root may lack the privilege to change the
  // limits of another user's process, so a helper of the station's own user does it.
  void SetTaskLimit(rlim_t n) {
    const pid_t station = station_->pid();
    const bool set = AsUser(uid_, [&] { return SetSoftLimit(station, RLIMIT_NPROC, n); });
    ASSERT_TRUE(set) << "prlimit failed";
  }

  bool Running() { return !station_->WaitFor(std::chrono::milliseconds(0)).has_value(); }
  std::string Console() const { return station_->Stdout() + station_->Stderr(); }
  std::string Log() const { return ReadFile(tmp_ / "logs/log"); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // Whether the station holds its own executable open: it does while it reads its debug
  // information for a call trace.
  bool ReadsOwnExecutable() const {
    const std::string exe = fs::canonical(RevevazPath());
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(station_->pid()) + "/fd";
    for (const fs::directory_entry& e : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(e.path(), ec) == exe) return true;
    }
    return false;
  }

  TempDir tmp_;
  uid_t uid_ = 0;
  std::uint16_t http_port_ = 0;
  std::unique_ptr<ChildProcess> station_;
};

// The rozize settings of a station whose rozize nobody answers: its logins fail quietly.
std::string DeadRozize(const TempDir& tmp) {
  return WriteRozizeSettings(tmp / "rozize.yaml", FreePort(), "u", "p");
}

TEST_F(LimitedStationTest, MalformedDatagramIsReportedWhileIdleClientsHoldEveryTask) {
  StartStation(DeadRozize(tmp_));
  // The debug information read for an earlier report (the failed login) is let go first, so
  // the datagram's report has to read it afresh.
  ASSERT_TRUE(WaitUntil([&] { return LogHas("/api/login\": "); })) << Log();
  ASSERT_TRUE(WaitUntil([&] { return !ReadsOwnExecutable(); }));

  SetTaskLimit(static_cast<rlim_t>(TasksOf(uid_) + 8));
  std::vector<std::unique_ptr<Conn>> clients;
  ASSERT_TRUE(WaitUntil([&] {
    // A few more than the limit leaves; many more would only mean the limit does not hold.
    if (clients.size() < 200) clients.push_back(std::make_unique<Conn>(http_port_));
    // Once it is refused a thread the server closes the connection; it says so first.
    return Console().find("http: no thread for connection") != std::string::npos;
  })) << Console();

  IngestClient udp(http_port_);
  ASSERT_TRUE(udp.ok());
  udp.Send("");
  EXPECT_TRUE(WaitUntil([&] { return LogHas("upload: datagram holds no property set"); }))
      << Log() << Console();
  const std::string log = Log();
  const std::size_t report = log.find("upload: datagram holds no property set");
  // Every frame could be read: the report lists them.
  EXPECT_NE(log.find(": - (", report), std::string::npos) << log;

  clients.clear();
  const std::optional<std::string> reply = udp.Barrier();
  ASSERT_TRUE(reply.has_value()) << Console();
  EXPECT_EQ(*reply, std::string(kProbeReply1400, sizeof kProbeReply1400));
  EXPECT_TRUE(Running()) << Console();
}

TEST_F(LimitedStationTest, PipelineRestartWithoutTasksLeavesTheStationRunning) {
  SetPlans({"exit status=1 after=6"}, {"run"});
  StartStation(DeadRozize(tmp_));
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(tmp_ / "python3.events").find("\"start\"") != std::string::npos; }));
  // From now on not even one more task: the forwarder's exit asks for a restart.
  SetTaskLimit(1);
  ASSERT_TRUE(WaitUntil([&] { return LogHas("pipeline.Run: ") || !Running(); })) << Log();
  ASSERT_TRUE(Running()) << Console() << Log();
  const std::string log = Log();
  const std::size_t failed = log.find("pipeline.Run: fork/exec ");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.substr(failed, log.find('\n', failed) - failed)
                .find(": resource temporarily unavailable"),
            std::string::npos)
      << log;

  // The pipeline stays down; the station serves on once tasks can be made again.
  SetTaskLimit(RLIM_INFINITY);
  EXPECT_FALSE(HttpGet(http_port_, "/api/vod").empty());
  EXPECT_EQ(Lines(ReadFile(tmp_ / "python3.runs")).size(), 1u);
  EXPECT_TRUE(Running()) << Console();
}

TEST_F(LimitedStationTest, VodStopWithoutTasksAnswers) {
  // The stop kills matching pullers of the whole host; the other VOD tests hold this too.
  HostPullerLock host_lock;
  const std::uint16_t rozize_port = FreePort();
  RozizeStandIn rozize(tmp_.path(), rozize_port, "user", "secret");
  ASSERT_TRUE(rozize.started()) << rozize.Output();
  StartStation(WriteRozizeSettings(tmp_ / "station-rozize.yaml", rozize_port, "user", "secret"));
  ASSERT_TRUE(WaitUntil([&] {
    return rozize.Record().find("\"event\": \"login\", \"ok\": true") != std::string::npos;
  }));

  // The connection's thread is made before the limit; the stop itself finds none to make.
  Conn conn(http_port_);
  ASSERT_TRUE(conn.Send("GET /api/vod HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(conn.Read().status, 200);
  SetTaskLimit(1);
  ASSERT_TRUE(
      conn.Send("DELETE /api/vod HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const Response r = conn.Read();
  EXPECT_EQ(r.status, 200) << r.body << Log();
  EXPECT_NE(r.body.find("\"code\": 200"), std::string::npos) << r.body;
  EXPECT_TRUE(Running()) << Console();
}

}  // namespace
}  // namespace revevaz_test
