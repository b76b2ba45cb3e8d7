#ifndef ZELK_CONFIG_H_
#define ZELK_CONFIG_H_

#include <cstdint>
#include <string>

#include "trisk/trisk.h"

namespace zelk {

// The logging settings: the "logging" section of the station's settings file. Keys:
//   "path"  the log directory (a directory, not a file)
//   "split" size in bytes at which a log file is rotated (0 or less: 10485760)
//   "keep"  at most keep - 1 gzip archives remain per log file (0 or less: 10)
//   "debug" initial state of the debug switch
//   "trace" default call-stack depth of entries, above 2 counts as 2
struct LogConfig {
  std::string Path;
  int64_t Split = 0;
  int64_t Keep = 0;
  bool Debug = false;
  uint8_t Trace = 0;
};

// Installs the process-wide rotating file handler, then sets the debug switch and the default
// trace level from cfg. With cfg null: the directory is $TMPDIR (else /tmp) joined with the
// executable's base name, split 10485760, keep 10, debug on, trace 0. On error nothing is
// installed and entries keep going where they went. Call once at start-up, before workers log.
// The handler lives for the rest of the process.
trisk::Error InitLogging(const LogConfig* cfg);

}  // namespace zelk

#endif  // ZELK_CONFIG_H_
