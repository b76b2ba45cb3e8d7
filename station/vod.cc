#include "station/vod.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/url.h"
#include "platform/worker.h"
#include "station/config.h"
#include "vorn/reply.h"

namespace station {
namespace {

constexpr std::chrono::seconds kProbePeriod{30};
constexpr std::int64_t kProbeLimit = 1;  // seconds, per camera and pass
constexpr std::int64_t kStartLimit = 5;  // seconds, for the test of a VOD start

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

// Waits for one puller and logs how it ended; owns the process handle.
void WatchPuller(platform::Process process, pid_t pid) {
  const platform::Status ended = process.Wait();
  // The watcher's thread has no trap around it: a message without memory ends here.
  trisk::Catch([&] {
    if (!ended.ok()) {
      logInfo("ffmpeg#1进程 (PID: {{pid}}) 异常退出: {{err}}", "pid", pid, "err", ended.error());
    } else {
      logInfo("ffmpeg#1进程 (PID: {{pid}}) 正常退出", "pid", pid);
    }
  });
}

// Runs `fn` when the scope ends, by whatever path.
template <class Fn>
class AtExit {
 public:
  explicit AtExit(Fn fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace

std::vector<std::string> PullerCommand(const CameraInfo& camera, std::int64_t port) {
  // clang-format off
  return {"ffmpeg",
          "-rtsp_transport", "tcp",
          "-rtsp_flags", "prefer_tcp",
          "-fflags", "nobuffer",
          "-thread_queue_size", "1024",
          "-analyzeduration", "1000000",
          "-i", camera.URL,
          "-r", "25",
          "-s", "1280x720",
          "-pix_fmt", "rgb24",
          "-f", "rawvideo",
          "tcp://127.0.0.1:" + std::to_string(port)};
  // clang-format on
}

bool IsPuller(const platform::ProcEntry& process) {
  return process.name.find("ffmpeg") != std::string::npos &&
         JoinArgs(process.cmdline).find("tcp://127.0.0.1:") != std::string::npos;
}

std::string ProbeAddress(const std::string& url) {
  const platform::URL parsed = trisk::Check(platform::ParseURL(url));
  // A bracketed IPv6 host without a port holds ":" too and is tried as it stands (and fails).
  std::string address = parsed.host;
  if (address.find(':') == std::string::npos) address += ":554";
  return address;
}

bool CameraInfo::IsConnected(std::int64_t limit) const {
  if (URL.empty()) return false;
  return platform::DialTcp(ProbeAddress(URL), std::chrono::seconds(limit)).ok();
}

vorn::internal::Reply Pipeline::FetchCamera(std::int64_t node) {
  const CameraInfo* camera = nullptr;
  for (const CameraInfo& c : Cameras) {
    if (c.Node == node) {
      camera = &c;
      break;
    }
  }
  if (camera == nullptr) return vorn::Reply(404).WithHelp("节点#%d对应的摄像头不存在", node);
  // The error text is already a message: %s keeps it from being read as a format.
  if (trisk::Error err = cfg.rozize.pinLink(node))
    return vorn::Reply(500).WithHelp("%s", err.Text());
  if (!camera->IsConnected(kStartLimit)) {
    return vorn::Reply(503).WithHelp("节点#%d对应的摄像头无法连通", node);
  }
  StopAllVODStreams(false);
  // A puller that fails to start has been logged; the viewer's page keeps polling.
  (void)startFFmpeg1(*camera);
  logInfo("开始处理[{{name}}]（节点{{node}}）: {{url}}", "name", camera->Name, "node", node, "url",
          camera->URL);
  return vorn::Reply(200);
}

void Pipeline::StopAllVODStreams(bool clean) {
  logInfo("清理拉流进程...");
  AtExit empty_dir([&] {
    if (clean) cleanVODFiles();
  });
  platform::Result<std::vector<platform::ProcEntry>> table = platform::ListProcesses();
  if (!table.ok()) {
    logInfo("获取进程列表失败: {{err}}", "err", table.error());
    return;
  }
  int killed = 0;
  for (const platform::ProcEntry& p : *table) {
    if (!IsPuller(p)) continue;
    logInfo("发现拉流进程{{pid}}: {{cmdline}}", "pid", p.pid, "cmdline", JoinArgs(p.cmdline));
    const platform::Status sent = platform::SignalProcess(p, SIGKILL);
    if (!sent.ok()) {
      logInfo("终止进程{{pid}}失败: {{err}}", "pid", p.pid, "err", sent.error());
      continue;
    }
    logInfo("成功终止拉流进程{{pid}}", "pid", p.pid);
    ++killed;
  }
  if (killed == 0) logInfo("没有发现拉流进程");
}

void Pipeline::cleanVODFiles() {
  logInfo("清理VOD目录文件: {{dir}}", "dir", WorkDir);
  if (platform::Result<platform::FileInfo> st = platform::Stat(WorkDir);
      !st.ok() && platform::IsNotExist(st.error())) {
    logInfo("VOD目录不存在，跳过清理");
    return;
  }
  platform::Result<std::vector<platform::FileInfo>> entries = platform::ReadDir(WorkDir);
  if (!entries.ok()) {
    logInfo("读取VOD目录失败: {{err}}", "err", entries.error());
    return;
  }
  int count = 0;
  for (const platform::FileInfo& e : *entries) {
    if (e.dir()) continue;
    const platform::Status removed = platform::Remove(platform::JoinPath(WorkDir, e.name));
    if (!removed.ok()) {
      logInfo("删除文件失败 {{file}}: {{err}}", "file", e.name, "err", removed.error());
      continue;
    }
    logInfo("已删除文件: {{file}}", "file", e.name);
    ++count;
  }
  logInfo("VOD目录清理完成，共删除 {{count}} 个文件", "count", count);
}

trisk::Error Pipeline::startFFmpeg1(const CameraInfo& camera) {
  logInfo("启动ffmpeg#1进程拉取摄像头 {{name}}", "name", camera.Name);
  platform::ProcessOptions options;
  options.argv = PullerCommand(camera, Port);
  platform::Result<platform::Process> started = platform::Process::Start(options);
  if (!started.ok()) {
    trisk::Error err = trisk::Error::New(started.error());
    logInfo("启动ffmpeg#1进程失败: {{err}}", "err", err);
    return err;
  }
  const pid_t pid = started->pid();
  logInfo("ffmpeg#1进程启动成功 (PID: {{pid}}), 拉取摄像头: {{name}}", "pid", pid, "name",
          camera.Name);
  auto puller = std::make_shared<platform::Process>(std::move(*started));
  const platform::Status watched =
      platform::StartDetached([puller, pid] { WatchPuller(std::move(*puller), pid); });
  if (!watched.ok()) {
    // No puller runs unwatched: without a thread to wait for it, it ends here, and its end is
    // logged as any other.
    (void)puller->Signal(SIGKILL);
    WatchPuller(std::move(*puller), pid);
    return trisk::Error::New(watched.error());
  }
  return nullptr;
}

CameraProber::CameraProber(std::vector<CameraInfo>& cameras)
    : cameras_(cameras), last_(cameras.size()) {}

void CameraProber::Pass() {
  for (std::size_t i = 0; i < cameras_.size(); ++i) {
    CameraInfo& camera = cameras_[i];
    bool up = false;
    // A URL that cannot be parsed counts as not connected. Its report would be the same on
    // every pass (the camera list is fixed once the station runs), so the trap makes it only
    // when the result has changed.
    trisk::Catch(
        [&](trisk::Error err) {
          std::string now = err ? err.Text() : std::string();
          const bool changed = now != last_[i];
          last_[i] = std::move(now);
          return changed ? err : trisk::Error();
        },
        [&] { up = camera.IsConnected(kProbeLimit); });
    camera.Conn.store(up);
  }
}

void Pipeline::PingCameras() {
  CameraProber prober(Cameras);
  for (;;) {
    // A pass that runs out of memory (its own trap's handler included) is skipped; the probes
    // go on with the next.
    trisk::Catch([&] { prober.Pass(); });
    std::this_thread::sleep_for(kProbePeriod);
  }
}

}  // namespace station
