#ifndef STATION_TEST_UTIL_H_
#define STATION_TEST_UTIL_H_

// Helpers shared by the station's in-process filing tests.

#include <filesystem>
#include <string>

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

}  // namespace station::testing

#endif  // STATION_TEST_UTIL_H_
