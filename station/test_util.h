#ifndef STATION_TEST_UTIL_H_
#define STATION_TEST_UTIL_H_

// Helpers shared by the station's in-process tests.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/digest.h"
#include "platform/format.h"
#include "platform/look_path.h"
#include "station/config.h"
#include "zelk/base.h"

namespace station::testing {

// Points the station at a queue and an error folder under `storage`, made here, and gives it a
// fresh main logger, whose entries a zelk::testing::CaptureHandler made afterwards takes.
inline void UseStorage(const std::string& storage) {
  cfg.queueDir = storage + "/queue";
  cfg.errorDir = storage + "/error";
  std::filesystem::create_directories(cfg.queueDir);
  std::filesystem::create_directories(cfg.errorDir);
  logInfo = zelk::NewLogger();
}

// The whole content of a file; "" when there is none to read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A digest as the station writes it: lower-case hexadecimal.
inline std::string Hex(const platform::Md5::Digest& d) {
  std::string out;
  for (unsigned char b : d) out += platform::Sprintf("%02x", b);
  return out;
}

// PATH pointing at a folder in which "python3" and "ffmpeg" only wait; restored on the way out.
// The stand-ins name sleep by its whole path: the folder is all that PATH holds meanwhile.
class StandInPath {
 public:
  explicit StandInPath(const std::string& dir) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    const platform::Result<std::string> sleep = platform::LookPath("sleep");
    for (const char* name : {"python3", "ffmpeg"}) {
      const std::string path = dir + "/" + name;
      std::ofstream(path) << "#!/bin/sh\nexec " << (sleep.ok() ? *sleep : "sleep") << " 300\n";
      ::chmod(path.c_str(), 0755);
    }
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~StandInPath() { ::setenv("PATH", old_.c_str(), 1); }
  StandInPath(const StandInPath&) = delete;
  StandInPath& operator=(const StandInPath&) = delete;

 private:
  std::string old_;
};

}  // namespace station::testing

#endif  // STATION_TEST_UTIL_H_
