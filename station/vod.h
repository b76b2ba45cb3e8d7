#ifndef STATION_VOD_H_
#define STATION_VOD_H_

// Video on demand: a viewer watches one camera at a time through the camera pipeline. A start
// kills the camera pullers of the host and starts one "ffmpeg" puller that reads the camera's
// RTSP stream and sends raw frames to the forwarder's port; a stop kills the pullers and
// empties the VOD directory. The probe worker keeps each camera's connected flag current.
// The Pipeline and CameraInfo operations themselves are declared in station/pipeline.h.
//
// Design:
//   Threads: the camera probe worker (one, started by main, for the life of the
//     process: a pass over the cameras, one after the other, then 30 s of sleep; it alone
//     owns what the previous pass saw, so a bad URL is not reported every pass); one watcher
//     per started puller, which waits for it and logs how it ended; starts and stops run on
//     the HTTP threads, concurrently with each other and with the workers.
//   Shared state: the cameras' connected flags (atomic: the probe worker writes, list replies
//     read). Nothing else is shared: the process scan, the kills, the puller start and the
//     directory emptying take no lock, so overlapping starts and stops are not serialised.
//   Ownership: each puller's process handle belongs to its watcher. Pullers outlive the
//     request that started them and the station itself: only a later start or stop (or
//     something outside the station) ends them, and they are not waited for by the kill.
//   Process table: a process that vanishes while the table is read is left out, never an
//     error that stops the scan.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/proctable.h"
#include "station/pipeline.h"

namespace station {

// The command line of a camera puller for `camera`, sending to the forwarder on `port`:
// "ffmpeg" and its 21 arguments.
std::vector<std::string> PullerCommand(const CameraInfo& camera, std::int64_t port);

// The address a camera probe connects to: the host part of `url` (host and port, without user
// information), with ":554" added when it holds no ":". Raises the parse error of a bad URL.
std::string ProbeAddress(const std::string& url);

// Whether a process of the host counts as a camera puller: its name contains "ffmpeg" and its
// arguments, joined by single spaces, contain "tcp://127.0.0.1:".
bool IsPuller(const platform::ProcEntry& process);

// The camera probe worker's passes over the cameras (Pipeline::PingCameras sleeps between
// them). Each pass tests every camera in order and stores its connected flag; a camera whose
// URL cannot be parsed is not connected, and its parse error is reported on the first pass
// and then only when the camera's result differs from the previous pass's. Not thread-safe:
// one worker owns it.
class CameraProber {
 public:
  // cameras must outlive the prober; the list itself never changes.
  explicit CameraProber(std::vector<CameraInfo>& cameras);
  void Pass();

 private:
  std::vector<CameraInfo>& cameras_;
  // What the previous pass raised for each camera, in the same order: the error's text, empty
  // when none.
  std::vector<std::string> last_;
};

}  // namespace station

#endif  // STATION_VOD_H_
