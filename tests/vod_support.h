#ifndef TESTS_VOD_SUPPORT_H_
#define TESTS_VOD_SUPPORT_H_

// A fixture for the black-box tests of video on demand: a station whose settings live in
// <tmp>/site, with a free pipeline port and the puller stand-in first in its search path as
// "ffmpeg" (so the pullers and the encoder it starts are idle stand-ins), and plain HTTP
// exchanges with it. Each test owns its station and the processes it starts; the destructor
// of each ends them. Not thread-safe.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/test_client.h"
#include "tests/station_harness.h"

namespace revevaz_test {

struct Camera {
  std::int64_t node = 0;
  std::string name;
  std::string url;
};

// The settings document of a test station: `port` for HTTP and the UDP ingest, "data" and
// "store" (beside the settings file) as its work and storage folders, its pipeline's forwarder
// on `pipeline_port` with `cameras`, and the rozize settings file `rozize_settings`.
std::string StationSettings(std::uint16_t port, std::uint16_t pipeline_port,
                            const std::vector<Camera>& cameras, const std::string& rozize_settings);

// A TCP listener on a free loopback port: a camera that is up. Close() leaves a port that
// refuses connections: a camera that is down. Connections wait in its backlog until Drain().
class CameraListener {
 public:
  CameraListener();
  ~CameraListener();
  void Close();
  // Accepts and hangs up the connections waiting now, so that many probes find room.
  void Drain();
  std::uint16_t port() const { return port_; }
  std::string Url(const std::string& path = "/live") const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Holds the host-wide puller lock while it lives: a VOD start or stop kills the pullers of the
// whole host, so the tests that make them take turns, also across build trees tested at the
// same time (ctest's resource lock covers one run only). The lock is a file of the system's
// temporary folder, "revevaz-vod-pullers.lock", locked with flock(2); the browser test takes
// the same one.
class HostPullerLock {
 public:
  HostPullerLock();
  ~HostPullerLock();
  HostPullerLock(const HostPullerLock&) = delete;
  HostPullerLock& operator=(const HostPullerLock&) = delete;

 private:
  int fd_ = -1;
};

// A reply document: HTTP status, "code", "mesg" and the whole body.
struct ReplyDoc {
  int status = 0;
  std::int64_t code = 0;
  std::string mesg;
  nlohmann::json data;
  std::string body;
};

class VodTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the station with `cameras` and the rozize settings at `rozize_settings` and waits
  // until it serves HTTP. Its search path is `search_path` when given, else the stand-in's
  // folder followed by the test's own; `env` ("NAME=value") is added to its environment.
  void StartStation(const std::vector<Camera>& cameras, const std::string& rozize_settings,
                    const std::string& search_path = "", const std::vector<std::string>& env = {});
  // Starts the rozize stand-in; the station's rozize settings use `station_pass` (the
  // stand-in's own password when empty) and the path is returned.
  std::string StartRozize(const std::string& station_pass = "");
  // Waits until rozize has recorded a login with the given outcome.
  bool WaitForLogin(bool ok);

  platform::http::testing::Response Call(const std::string& method, const std::string& target,
                                         const std::string& extra_headers = "");
  // A framework reply to method and target, its body read as a reply document.
  ReplyDoc Api(const std::string& method, const std::string& target);

  // The path of the puller stand-in, and one started by this test under `name` (a link to it
  // in the test's folder) with `args`.
  std::string StandinPath() const;
  ChildProcess& StartStandin(const std::string& name, const std::vector<std::string>& args);

  std::string Log() const { return ReadFile(site_ + "/logs/log"); }
  bool WaitForLog(const std::string& text);
  std::string VodDir() const { return site_ + "/data/vod"; }
  std::string Site() const { return site_; }
  std::uint16_t pipeline_port() const { return pipeline_port_; }
  ChildProcess& station() { return *station_; }
  RozizeStandIn& rozize() { return *rozize_; }

  TempDir tmp_;

 private:
  std::string site_;
  std::string station_path_;  // "PATH=<stand-in folder>:<the test's PATH>"
  std::uint16_t port_ = 0;
  std::uint16_t pipeline_port_ = 0;
  std::unique_ptr<RozizeStandIn> rozize_;
  std::unique_ptr<ChildProcess> station_;
  std::vector<std::unique_ptr<ChildProcess>> standins_;
  int links_ = 0;
};

// Whether process `pid` has ended and been reaped (or never existed).
bool Gone(int pid);
// The parent of a running process, from /proc; 0 when there is no such process.
int ParentOf(int pid);
// The resident size of a running process in bytes (VmRSS), from /proc; 0 when there is none.
long long ResidentBytes(int pid);
// The arguments of a running process, from /proc.
std::vector<std::string> CommandLine(int pid);
// The process ids logged after `prefix` ("...(PID: 123)..." or "...进程123..."), in order.
std::vector<int> PidsAfter(const std::string& log, const std::string& prefix);

}  // namespace revevaz_test

#endif  // TESTS_VOD_SUPPORT_H_
