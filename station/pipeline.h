#ifndef STATION_PIPELINE_H_
#define STATION_PIPELINE_H_

// The camera pipeline's records: the "pipeline" section of the settings with its cameras. Their
// run state (process ids, pipe ends, back-off, connected flags) joins them here.

#include <cstdint>
#include <string>
#include <vector>

namespace station {

// One configured camera, an entry of "cameras".
struct CameraInfo {
  std::int64_t Node = 0;  // "node": positive, unique among the cameras
  std::string Name;       // "name": display name
  std::string URL;        // "url": the camera's RTSP address
};

// The "pipeline" section.
struct Pipeline {
  std::int64_t Port = 0;            // "port": the forwarder's local TCP port, 0 becomes 12345
  std::string Model;                // "model": handed to the forwarder
  std::string Targets;              // "targets": handed to the forwarder
  std::vector<CameraInfo> Cameras;  // "cameras": at least one
  std::string WorkDir;              // not a key: the VOD directory, <work_dir>/vod
};

}  // namespace station

#endif  // STATION_PIPELINE_H_
