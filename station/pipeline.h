#ifndef STATION_PIPELINE_H_
#define STATION_PIPELINE_H_

// The camera pipeline's records: the "pipeline" section of the settings with its cameras. Their
// run state (process ids, pipe ends, back-off, connected flags) joins them here.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "trisk/trisk.h"

namespace vorn::internal {
class Reply;
}

namespace station {

// A camera's connected flag: written by the camera probe worker, read by camera list replies
// on HTTP threads, with no lock. Atomic; a copy takes the value at that moment, so cameras stay
// plain records that settings decoding can build.
class ConnFlag {
 public:
  ConnFlag() = default;
  ConnFlag(const ConnFlag& other) : v_(other.load()) {}
  ConnFlag& operator=(const ConnFlag& other) {
    store(other.load());
    return *this;
  }
  bool load() const { return v_.load(std::memory_order_relaxed); }
  void store(bool v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<bool> v_{false};
};

// One configured camera, an entry of "cameras".
struct CameraInfo {
  std::int64_t Node = 0;  // "node": positive, unique among the cameras
  std::string Name;       // "name": display name
  std::string URL;        // "url": the camera's RTSP address
  ConnFlag Conn;          // the latest probe's answer, false until the first (vod.cc)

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
};

}  // namespace station

#endif  // STATION_PIPELINE_H_
