#ifndef STATION_CONFIG_H_
#define STATION_CONFIG_H_

// The station's settings: the YAML settings file decoded into the process-wide record `cfg`,
// defaulted, checked and completed by loadConfig, which also creates the data directories,
// starts logging and sets up the rozize client.
//
// Threads: loadConfig fills `cfg` on the main thread before any station worker starts; the
// settings are only read afterwards. The parts that change at run time carry their own guards
// (the rozize record its lock).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"
#include "station/pipeline.h"
#include "station/rozize.h"
#include "trisk/trisk.h"
#include "zelk/base.h"
#include "zelk/config.h"

namespace station {

// The folders loadConfig keeps in the storage directory beside the camera folders.
inline constexpr std::string_view kQueueFolder = "queue";
inline constexpr std::string_view kErrorFolder = "error";

// The station configuration record. Not thread-safe to write; written only by loadConfig.
struct config {
  std::string Addr;          // "addr": accepted, never used (HTTP listens on all interfaces)
  std::int64_t Port = 0;     // "port": HTTP (TCP) and file receiver (UDP), 1 to 65535
  std::string WorkDir;       // "work_dir": after loading, the upload directory <work_dir>/upl
  std::string Storage;       // "storage"
  std::int64_t MTU = 0;      // "mtu": 272 to 1472, 0 becomes 1400
  std::int64_t CleanUp = 0;  // "cleanup": hours before upload parts are removed
  Pipeline Pipe;             // "pipeline"
  std::string Rozize;        // "rozize": absolute path of the rozize settings file
  zelk::LogConfig Logging;   // "logging"
  std::string queueDir;      // <storage>/<kQueueFolder>
  std::string errorDir;      // <storage>/<kErrorFolder>
  std::string file;          // absolute path of the settings file
  station::rozize rozize;    // the rozize client record (thread-safe on its own)

  // An empty or absolute path as it stands; any other path joined (and cleaned) to the folder
  // of the settings file, so relative settings do not depend on the working directory.
  std::string absPath(const std::string& path) const;
};

// The process-wide configuration. Never destroyed: the rozize record's destructor would wait
// for its login worker.
extern config& cfg;

// The station's logging functions (information and debug level), made last by loadConfig;
// calling them before that is a programming error.
extern zelk::LogFunc logInfo;
extern zelk::LogFunc logDebug;

// Raises the configuration error "cfgerr: " + the format filled with the arguments. The
// start-up trap prints such errors alone, without call-trace lines.
template <class... Args>
[[noreturn]] void cfgerr(std::string_view format, const Args&... args) {
  trisk::Raise(trisk::Error::New("cfgerr: " + platform::Sprintf(format, args...)));
}

// Reads the settings file at `path` into cfg and prepares the station (directories, logging,
// rozize client, logInfo / logDebug). Returns only on success; on any failure it writes the
// error to standard error (with "- " call-trace lines unless it is a configuration error)
// and ends the process with status 1. Call once, on the main thread, before any worker.
void loadConfig(const std::string& path);

// Makes what the libraries behind the station build once per process (the MD5 implementation,
// the C library's character conversions, libcurl's state, the regular expressions, the
// language matcher and its locale data) while
// memory is plentiful: made first by work under a shortage, some would stay broken for good.
// On a failure it writes what could not be made to standard error and ends the process with
// status 1. Call once, on the main thread, before any worker.
void PrepareLibraries();

// Checks the nodes of cfg.Pipe.Cameras in order: each positive and not used by an earlier
// camera; raises the configuration error of the first camera that fails.
void validateCameraNodes();

// Ends the process at once with `status`, without running destructors, since station
// workers may still be running. Standard streams are flushed first.
[[noreturn]] void ExitNow(int status);

}  // namespace station

#endif  // STATION_CONFIG_H_
