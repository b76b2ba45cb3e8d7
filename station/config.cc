/*
 * Loads the station's YAML settings into the process-wide cfg, then defaults, checks and completes
 * them. load decodes the file through the Bind functions and resolves relative paths against the
 * settings file's folder. It then creates the storage and work directories, checks numeric ranges,
 * starts logging and the rozize client, and makes the loggers last. loadConfig runs load inside
 * the start-up trap; any raise is reported to standard error and the process exits with status 1.
 * PrepareLibraries runs each library preparation in turn and exits the same way at the first
 * failure.
 */
#include "station/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/digest.h"
#include "platform/http/client.h"
#include "platform/io.h"
#include "platform/path.h"
#include "platform/yaml.h"
#include "vorn/prepare.h"
#include "zelk/base.h"
#include "zelk/writer.h"

namespace station {

config& cfg = *new config;
zelk::LogFunc logInfo;
zelk::LogFunc logDebug;

namespace {

constexpr std::int64_t kDefaultPort = 24737;
constexpr std::int64_t kDefaultMTU = 1400;
constexpr std::int64_t kMaxMTU = 1472;  // a datagram must fit one 1472-byte receive buffer
constexpr std::int64_t kMinMTU = 272;
constexpr std::int64_t kDefaultCleanUp = 24;
constexpr std::int64_t kDefaultPipelinePort = 12345;
constexpr std::int64_t kDefaultSplit = 10485760;
constexpr std::int64_t kDefaultKeep = 10;
constexpr mode_t kDirMode = 0755;

using platform::JoinPath;

// The path made absolute against the working directory, and cleaned.
std::string AbsoluteFromCwd(const std::string& path) {
  return trisk::Check(platform::AbsPath(path));
}

void BindCamera(platform::yaml::Binder& b, CameraInfo& c) {
  b.Field("node", &c.Node);
  b.Field("name", &c.Name);
  b.Field("url", &c.URL);
}

void BindPipeline(platform::yaml::Binder& b, Pipeline& p) {
  b.Field("port", &p.Port);
  b.Field("model", &p.Model);
  b.Field("targets", &p.Targets);
  b.List("cameras", &p.Cameras, BindCamera);
}

void BindLogging(platform::yaml::Binder& b, zelk::LogConfig& l) {
  b.Field("path", &l.Path);
  b.Field("split", &l.Split);
  b.Field("keep", &l.Keep);
  b.Field("debug", &l.Debug);
  // The depth is a small count; logging treats anything above 2 as 2.
  std::int64_t trace = l.Trace;
  b.Field("trace", &trace);
  // Clamped before narrowing so out-of-range values saturate instead of wrapping: 300 becomes 255
  // and -1 becomes 0.
  l.Trace = static_cast<std::uint8_t>(std::clamp<std::int64_t>(trace, 0, 255));
}

void BindConfig(platform::yaml::Binder& b, config& c) {
  b.Field("addr", &c.Addr);
  b.Field("port", &c.Port);
  b.Field("work_dir", &c.WorkDir);
  b.Field("storage", &c.Storage);
  b.Field("mtu", &c.MTU);
  b.Field("cleanup", &c.CleanUp);
  b.Record("pipeline", &c.Pipe, BindPipeline);
  b.Field("rozize", &c.Rozize);
  b.Record("logging", &c.Logging, BindLogging);
}

void Console(const std::string& line) { platform::Stdout().Write(line); }

// The steps of loading, in their order; any failure raises.
void load(const std::string& path) {
  trisk::Check(
      platform::yaml::DecodeFile(path, [](platform::yaml::Binder& b) { BindConfig(b, cfg); }));
  // Set before any absPath call, because absPath resolves relative settings against the folder of
  // this file.
  cfg.file = AbsoluteFromCwd(path);

  trisk::Assert(!cfg.WorkDir.empty(), "工作目录（work_dir）未设置");
  trisk::Assert(!cfg.Storage.empty(), "存储目录（storage）未设置");
  // An unset log path defaults to a folder named logs beside the settings file, once it is
  // resolved below.
  if (cfg.Logging.Path.empty()) cfg.Logging.Path = "logs";
  cfg.WorkDir = cfg.absPath(cfg.WorkDir);
  cfg.Storage = cfg.absPath(cfg.Storage);

  cfg.queueDir = JoinPath(cfg.Storage, kQueueFolder);
  trisk::Check(platform::MkdirAll(cfg.queueDir, kDirMode));
  cfg.errorDir = JoinPath(cfg.Storage, kErrorFolder);
  trisk::Check(platform::MkdirAll(cfg.errorDir, kDirMode));

  cfg.Logging.Path = cfg.absPath(cfg.Logging.Path);
  Console(platform::Sprintf("HINT: logging to '%s'\n", cfg.Logging.Path));

  // A port of 0 (unset) takes the default; zero after that, negatives and values above 65535 are
  // rejected, so later narrowing to 16 bits is exact.
  if (cfg.Port == 0) cfg.Port = kDefaultPort;
  if (cfg.Port < 1 || cfg.Port > 65535) cfgerr("invalid port (must be 1 ~ 65535)");

  if (cfg.Logging.Split <= 0) cfg.Logging.Split = kDefaultSplit;
  if (cfg.Logging.Keep <= 0) cfg.Logging.Keep = kDefaultKeep;
  // Logging starts only after Split and Keep have their defaults, since it is handed the whole
  // logging record.
  trisk::Assert(zelk::InitLogging(&cfg.Logging));

  // From here on trapped failures are reported into the main log, with their call traces.
  static std::shared_ptr<zelk::Writer>& trap_log = *new std::shared_ptr<zelk::Writer>;
  trap_log = zelk::NewWriter(false);
  trisk::SetLogWriter(trap_log.get());

  if (cfg.CleanUp <= 0) cfg.CleanUp = kDefaultCleanUp;

  if (cfg.MTU == 0) cfg.MTU = kDefaultMTU;
  // For example, mtu 0 becomes 1400, 1500 raises as above the 1472 limit, and 200 raises as below
  // 272.
  if (cfg.MTU > kMaxMTU) cfgerr("mtu set to: %d, max allowed: %d", cfg.MTU, kMaxMTU);
  if (cfg.MTU < kMinMTU) cfgerr("mtu set to: %d, min allowed: %d", cfg.MTU, kMinMTU);

  if (cfg.Pipe.Cameras.empty()) cfgerr("至少需要配置一个摄像头");
  validateCameraNodes();

  cfg.rozize.init(cfg.Rozize);

  if (cfg.Pipe.Port == 0) cfg.Pipe.Port = kDefaultPipelinePort;

  // Copied first because cfg.WorkDir is overwritten next; a work_dir of /data yields /data/vod for
  // the pipeline and /data/upl for uploads.
  const std::string work_dir = cfg.WorkDir;
  cfg.Pipe.WorkDir = JoinPath(work_dir, "vod");
  cfg.WorkDir = JoinPath(work_dir, "upl");
  trisk::Check(platform::MkdirAll(cfg.WorkDir, kDirMode));
  trisk::Check(platform::MkdirAll(cfg.Pipe.WorkDir, kDirMode));

  logInfo = zelk::NewLogger();
  logDebug = zelk::NewDebugger();
}

// The start-up trap's report: the error text, then its call trace unless it is a
// configuration error, whose text says all the user needs.
void ReportStartupFailure(const trisk::Raised& raised) {
  const std::string& text = raised.error().Text();
  std::string report = text + "\n";
  // A prefix test: rfind from position 0 can match only at the start, so only configuration errors
  // skip the trace lines.
  if (text.rfind("cfgerr:", 0) != 0) {
    for (const std::string& entry : trisk::TraceEntries(raised.trace())) {
      report += "- " + entry + "\n";
    }
  }
  platform::Stderr().Write(report);
}

}  // namespace

std::string config::absPath(const std::string& path) const {
  // With settings file /etc/st/s.yaml, "logs" becomes /etc/st/logs, while "/var/log" and "" are
  // returned unchanged.
  if (path.empty() || path.front() == '/') return path;
  return JoinPath(platform::DirName(file), path);
}

void validateCameraNodes() {
  // insert reports false for a node already present, so nodes 1, 2, 1 raise for the camera at
  // index 2.
  std::set<std::int64_t> seen;
  const std::vector<CameraInfo>& cams = cfg.Pipe.Cameras;
  for (std::size_t i = 0; i < cams.size(); ++i) {
    const std::int64_t node = cams[i].Node;
    if (node <= 0) cfgerr("摄像头[%d]的Node属性必须是正整数，当前值: %d", i, node);
    if (!seen.insert(node).second) cfgerr("摄像头[%d]的Node属性%d与其他摄像头重复", i, node);
  }
}

void loadConfig(const std::string& path) {
  if (path.empty()) {
    platform::Stderr().Write("configuration file not specified\n");
    // ExitNow does not return, so load never runs with an empty path.
    ExitNow(1);
  }
  // The start-up trap: a failed start ends the process here, whatever raised it.
  try {
    load(path);
  } catch (const trisk::Raised& raised) {
    ReportStartupFailure(raised);
    ExitNow(1);
  } catch (const std::exception& e) {
    platform::Stderr().Write(std::string(e.what()) + "\n");
    ExitNow(1);
  }
}

void PrepareLibraries() {
  // The preparations run in this order and stop at the first failure.
  for (platform::Status (*prepare)() :
       {platform::PrepareDigests, platform::PrepareArchives, platform::http::PrepareClient,
        zelk::PreparePatterns, vorn::PrepareLibraries}) {
    const platform::Status st = prepare();
    if (st.ok()) continue;
    platform::Stderr().Write("start-up: " + st.error() + "\n");
    ExitNow(1);
  }
}

void ExitNow(int status) {
  // _Exit skips the normal flushing of C streams, so every open output stream is flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace station
