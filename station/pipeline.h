#ifndef STATION_PIPELINE_H_
#define STATION_PIPELINE_H_

// The camera pipeline's records: the "pipeline" section of the settings with its cameras. Their
// run state (process ids, pipe ends, back-off, connected flags) joins them here.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/queue.h"
#include "trisk/trisk.h"

namespace vorn::internal {
class Reply;
}

namespace station {

// The queue through which the watchers of one run report its breakdowns to the supervisor.
using BreakdownQueue = platform::BoundedQueue<trisk::Error>;

// A field that one worker writes while others read it without a lock. The settings decoder
// copies and moves records before any worker runs; a copy takes the value as it stands.
template <class T>
class Shared : public std::atomic<T> {
 public:
  Shared() noexcept : std::atomic<T>(T()) {}
  Shared(T v) noexcept : std::atomic<T>(std::move(v)) {}  // NOLINT: initialised like T
  Shared(const Shared& other) noexcept : std::atomic<T>(other.load()) {}
  Shared& operator=(const Shared& other) noexcept {
    this->store(other.load());
    return *this;
  }
  using std::atomic<T>::operator=;
};

// One configured camera, an entry of "cameras".
struct CameraInfo {
  std::int64_t Node = 0;  // "node": positive, unique among the cameras
  std::string Name;       // "name": display name
  std::string URL;        // "url": the camera's RTSP address
  Shared<bool> Conn;      // the latest probe's answer, false until the first (vod.cc)

  // Whether a TCP connection to the camera's host (port 554 when the URL names none) opens
  // within `limit` seconds; false for an empty URL. Raises the parse error of a bad URL.
  bool IsConnected(std::int64_t limit) const;
};

// The "pipeline" section.
struct Pipeline {
  std::int64_t Port = 0;            // "port": the forwarder's local TCP port, 0 becomes 12345
  std::string Model;                // "model": handed to the forwarder
  std::string Targets;              // "targets": handed to the forwarder
  std::vector<CameraInfo> Cameras;  // "cameras": at least one
  std::string WorkDir;              // not a key: the VOD directory, <work_dir>/vod

  // Video on demand (vod.cc): the start for a camera node, the puller kill (emptying the VOD
  // directory when `clean`), the emptying itself, one puller start, and the probe worker's
  // body, which never returns. Safe on any thread: they read only the settings and write
  // only the cameras' atomic flags.
  vorn::internal::Reply FetchCamera(std::int64_t node);
  void StopAllVODStreams(bool clean);
  void cleanVODFiles();
  trisk::Error startFFmpeg1(const CameraInfo& camera);
  [[noreturn]] void PingCameras();
  // Run state (station/pipeline.cc), written by the supervisor alone. ppid and fpid keep the
  // ids of the latest run's forwarder and encoder (0 before the first) and are read by the
  // shutdown worker at any time; it signals through pproc and fproc, whose pidfds refuse a
  // process that has been reaped, so an id taken over by another process is never hit.
  // The pipe ends of a run belong to that run's copy worker.
  Shared<pid_t> ppid;
  Shared<pid_t> fpid;
  Shared<std::shared_ptr<platform::Process>> pproc;
  Shared<std::shared_ptr<platform::Process>> fproc;
  std::int64_t retry = 0;  // back-off in seconds; the supervisor's alone

  // The supervisor: starts runs and restarts a broken one with back-off, for the life of the
  // process; returns only when a start fails. Also starts the shutdown worker. Call once.
  void Run();
  // Starts one run whose watchers report into queue; the error of a failed start (trapped
  // and logged), none on success. Called by Run only.
  trisk::Error Start(std::shared_ptr<BreakdownQueue> queue);
};

}  // namespace station

#endif  // STATION_PIPELINE_H_
