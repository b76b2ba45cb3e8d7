#ifndef TESTS_PIPELINE_HARNESS_H_
#define TESTS_PIPELINE_HARNESS_H_

// A station started for camera-pipeline tests: its own folder, free ports, and either the
// stand-in "python3" and "ffmpeg" (tests/pipeline_standin.py) first on its PATH, driven by plan
// lines, or the real programs. Reads back the station's log entries and the stand-ins' events.
// Not thread-safe; one test owns one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/station_harness.h"

namespace revevaz_test {

// One entry of a log file: its time in milliseconds (local clock) and its message.
struct LogEntry {
  long long ms = 0;
  std::string message;
};

class PipelineStation {
 public:
  struct Options {
    bool stand_ins = true;    // false: the real python3 and ffmpeg of the PATH
    bool with_python = true;  // false: no "python3" at all on the PATH
    bool with_ffmpeg = true;  // false: no "ffmpeg" at all on the PATH
    std::vector<std::string> python_plan = {"run"};
    std::vector<std::string> ffmpeg_plan = {"run"};
    std::string model = "birds.pt";
    std::string targets = "bird";
  };

  explicit PipelineStation(Options options);
  ~PipelineStation();

  // Starts the station; false (with the reason in ADD_FAILURE) when it did not come up.
  bool Start();
  ChildProcess& station() { return *station_; }

  const std::string& dir() const { return tmp_.path(); }
  std::uint16_t pipe_port() const { return pipe_port_; }
  std::string vod_dir() const { return tmp_ / "data/vod"; }
  std::string script_path() const;  // where the station must find the forwarder

  // The text of a log file of the station ("log", "python.output", "ffmpeg2.output").
  std::string LogText(const std::string& name) const;
  std::vector<LogEntry> Entries() const;
  // The messages of the main log, in order.
  std::vector<std::string> Messages() const;
  // How many main-log messages equal `message`, or begin with it when `prefix`.
  int Count(const std::string& message, bool prefix = false) const;
  // Waits until the main log holds at least n such messages.
  bool WaitForCount(const std::string& message, int n, bool prefix = false) const;

  // The events a stand-in recorded (see tests/pipeline_standin.py); `kind` "" for all.
  std::vector<nlohmann::json> Events(const std::string& program,
                                     const std::string& kind = "") const;
  // Waits until the stand-in has recorded an event of `kind` for run `run`; returns it.
  nlohmann::json WaitForEvent(const std::string& program, const std::string& kind, int run) const;

  // The station's running children; with zombies_too, also those it has not reaped.
  std::vector<pid_t> Children(bool zombies_too = false) const;
  // Threads and open descriptors of the station, the least of a few looks (transient workers
  // of other parts of the station come and go).
  int SteadyThreads() const;
  int SteadyFds() const;

 private:
  std::vector<std::string> Environment() const;

  Options options_;
  TempDir tmp_;
  std::uint16_t pipe_port_ = 0;
  std::unique_ptr<ChildProcess> station_;
};

// Whether a process with this id exists and is not a zombie.
bool ProcessRunning(pid_t pid);
// Whether no process, not even a zombie, has this id (a child that was reaped).
bool ProcessGone(pid_t pid);

}  // namespace revevaz_test

#endif  // TESTS_PIPELINE_HARNESS_H_
