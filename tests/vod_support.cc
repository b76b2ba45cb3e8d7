#include "tests/vod_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace revevaz_test {

namespace fs = std::filesystem;
using platform::http::testing::Conn;
using platform::http::testing::Response;

namespace {

constexpr char kUser[] = "vod-test";
constexpr char kPass[] = "vod-test-password";

// A YAML double-quoted scalar.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string StationSettings(std::uint16_t port, std::uint16_t pipeline_port,
                            const std::vector<Camera>& cameras,
                            const std::string& rozize_settings) {
  // The YAML block nested under the pipeline key puts port and cameras at two spaces and each
  // camera list item at four. For example, node 3 becomes "    - node: 3" followed by name and url
  // lines at six spaces.
  std::string pipeline = "\n  port: " + std::to_string(pipeline_port) + "\n  cameras:\n";
  for (const Camera& c : cameras) {
    pipeline += "    - node: " + std::to_string(c.node) + "\n      name: " + Quoted(c.name) +
                "\n      url: " + Quoted(c.url) + "\n";
  }
  Settings s;
  s.Set("port", std::to_string(port))
      .Set("work_dir", "data")
      .Set("storage", "store")
      .Set("pipeline", pipeline)
      .Set("rozize", rozize_settings);
  return s.Render();
}

// Binding to port 0, the zero-initialised sin_port, lets the kernel pick a free port, and
// getsockname reads it back. If any step fails, port_ stays 0, which the tests assert against.
CameraListener::CameraListener() {
  // Non-blocking, so Drain() takes only the connections already there.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

CameraListener::~CameraListener() { Close(); }

// Close can be called more than once. Setting fd_ to -1 keeps the destructor from closing the
// descriptor again after an explicit Close.
void CameraListener::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Because the socket is non-blocking, accept4 fails once the backlog is empty and the loop ends.
// Only EINTR retries. On a closed listener, fd_ is -1, so the first accept4 fails and it returns
// at once.
void CameraListener::Drain() {
  for (;;) {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    close(c);
  }
}

// flock with LOCK_EX blocks until every other holder releases, and it is retried only on EINTR. If
// open fails, fd_ stays negative and the constructor returns without holding any lock.
HostPullerLock::HostPullerLock() {
  const std::string path = (fs::temp_directory_path() / "revevaz-vod-pullers.lock").string();
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

HostPullerLock::~HostPullerLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

void VodTest::SetUp() {
  // Every later path is built under tmp_, so an empty path must stop the test here.
  ASSERT_FALSE(tmp_.path().empty());
  site_ = tmp_ / "site";
  fs::create_directories(site_);
  fs::create_directories(tmp_ / "bin");
  fs::create_symlink(StandinPath(), tmp_ / "bin/ffmpeg");
  const char* path = std::getenv("PATH");
  station_path_ = "PATH=" + tmp_ / "bin" + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  port_ = FreePort();
  pipeline_port_ = FreePort();
  ASSERT_NE(port_, 0);
  ASSERT_NE(pipeline_port_, 0);
}

void VodTest::TearDown() {
  if (station_) {
    // Pullers outlive the station: a test that failed before its stop leaves the station's
    // last puller running. Those still its children are ended while it runs (its watcher
    // reaps them), so no process id of another owner can be hit.
    for (int pid : PidsAfter(Log(), "ffmpeg#1进程启动成功 (PID: ")) {
      if (ParentOf(pid) == station_->pid()) kill(pid, SIGKILL);
    }
    station_->Stop();
  }
  standins_.clear();  // kills and reaps every stand-in still running
}

std::string VodTest::StartRozize(const std::string& station_pass) {
  const std::uint16_t port = FreePort();
  rozize_ = std::make_unique<RozizeStandIn>(tmp_.path(), port, kUser, kPass);
  EXPECT_TRUE(rozize_->started()) << rozize_->Output();
  return WriteRozizeSettings(tmp_ / "station-rozize.yaml", port, kUser,
                             station_pass.empty() ? kPass : station_pass);
}

bool VodTest::WaitForLogin(bool ok) {
  // The record is matched as text, so spacing must be exactly one space after each colon.
  const std::string want = std::string("\"event\": \"login\", \"ok\": ") + (ok ? "true" : "false");
  return WaitUntil([&] { return rozize_->Record().find(want) != std::string::npos; });
}

void VodTest::StartStation(const std::vector<Camera>& cameras, const std::string& rozize_settings,
                           const std::string& search_path, const std::vector<std::string>& env) {
  // Settings are rewritten before each launch. A non-empty search_path replaces the whole PATH
  // instead of prepending to it.
  WriteFile(site_ + "/settings.yaml",
            StationSettings(port_, pipeline_port_, cameras, rozize_settings));
  std::vector<std::string> station_env = {search_path.empty() ? station_path_
                                                              : "PATH=" + search_path};
  station_env.insert(station_env.end(), env.begin(), env.end());
  station_ =
      StartRevevaz({"-config", site_ + "/settings.yaml"}, tmp_.path(), tmp_.path(), station_env);
  // Polling stops either when /api/vod answers or when the station has exited. The following
  // assert then fails with its output if it exited.
  ASSERT_TRUE(WaitUntil([&] {
    return !HttpGet(port_, "/api/vod").empty() ||
           station_->WaitFor(std::chrono::milliseconds(0)).has_value();
  }));
  ASSERT_EQ(station_->WaitFor(std::chrono::milliseconds(0)), std::nullopt)
      << station_->Stdout() << station_->Stderr();
}

Response VodTest::Call(const std::string& method, const std::string& target,
                       const std::string& extra_headers) {
  // Each call opens a fresh connection and sends "Connection: close", so the reply ends when the
  // server closes. For HEAD, no body is read.
  Conn conn(port_);
  conn.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
            "Connection: close\r\n\r\n");
  return conn.Read(method == "HEAD");
}

ReplyDoc VodTest::Api(const std::string& method, const std::string& target) {
  Response r = Call(method, target);
  ReplyDoc doc;
  doc.status = r.status;
  doc.body = r.body;
  // Parsing without exceptions means a non-JSON body leaves code 0, an empty mesg and null data,
  // while status and body are still kept.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    doc.code = j.value("code", 0);
    doc.mesg = j.value("mesg", "");
    if (j.contains("data")) doc.data = j["data"];
  }
  return doc;
}

std::string VodTest::StandinPath() const { return BuildPath("test-bin/ffmpeg_standin"); }

ChildProcess& VodTest::StartStandin(const std::string& name, const std::vector<std::string>& args) {
  const std::string dir = tmp_ / ("standin" + std::to_string(++links_));
  fs::create_directories(dir);
  fs::create_symlink(StandinPath(), dir + "/" + name);
  ChildProcess::Options o;
  o.argv.push_back(dir + "/" + name);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdout_path = dir + "/out";
  o.stderr_path = dir + "/err";
  // standins_ holds unique_ptrs, so the returned reference stays valid across later starts until
  // TearDown clears the vector.
  standins_.push_back(std::make_unique<ChildProcess>(std::move(o)));
  return *standins_.back();
}

bool VodTest::WaitForLog(const std::string& text) {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; });
}

// Signal 0 only checks for the process. EPERM counts as not gone, and only ESRCH counts as gone.
bool Gone(int pid) {
  // A process that was killed but not yet reaped stays as a zombie: count it as running.
  return kill(pid, 0) != 0 && errno == ESRCH;
}

int ParentOf(int pid) {
  // "<pid> (<name>) <state> <parent> ...": the name may hold blanks and parentheses.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in the stat line can contain ')', so the last ')' is searched for. end+4 skips the
  // space, the state letter and the next space to reach the parent. For example, "42 (a) b) S 7
  // ..." gives 7, and a missing file gives an empty string and so 0.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 4 >= stat.size()) return 0;
  return std::atoi(stat.c_str() + end + 4);
}

// A negative result from StatusKiB is clamped to 0 before the kibibytes are multiplied by 1024.
long long ResidentBytes(int pid) { return std::max(StatusKiB(pid, "VmRSS"), 0LL) * 1024; }

std::vector<std::string> CommandLine(int pid) {
  std::vector<std::string> args;
  const std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::size_t start = 0;
  // Arguments are separated by NUL bytes and end with one. For example, "a\0b\0" gives {"a","b"}
  // with no trailing empty entry, while empty arguments in the middle are kept.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<int> PidsAfter(const std::string& log, const std::string& prefix) {
  std::vector<int> pids;
  // Each occurrence of the prefix is read with atoi, so a non-digit after the prefix yields 0. The
  // search resumes one byte past the last match.
  for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    pids.push_back(std::atoi(log.c_str() + at + prefix.size()));
  }
  return pids;
}

}  // namespace revevaz_test
