// Files one archive repeatedly with the station's processors and prints the best wall time in
// seconds. The archive is hard-linked into a scratch queue before each run, since filing
// deletes what it filed. Usage: filing_bench camera|acoustic <archive> <scratch dir> <runs>
//
// Or runs the queue scanner's pass over <storage>/queue, where every archive is expected to wait
// for room: one pass that notes and logs their waits, then <passes> more, and prints the least
// CPU seconds of those; fails unless they all still wait. Usage:
// filing_bench scan <storage dir> <log dir> <passes>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "station/acoustic_archive.h"
#include "station/camera_archive.h"
#include "station/config.h"
#include "station/scanner.h"
#include "zelk/config.h"

namespace fs = std::filesystem;

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::size_t FilesIn(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

int Scan(const std::string& storage, const std::string& logs, int passes) {
  station::cfg.queueDir = storage + "/queue";
  station::cfg.errorDir = storage + "/error";
  fs::create_directories(station::cfg.errorDir);
  zelk::LogConfig logging;
  logging.Path = logs;
  if (zelk::InitLogging(&logging)) return 1;
  station::logInfo = zelk::NewLogger();
  station::logDebug = zelk::NewDebugger();
  const std::size_t queued = FilesIn(station::cfg.queueDir);
  station::ScanQueue();
  double least = 1e300;
  for (int i = 0; i < passes; ++i) {
    const double start = CpuSeconds();
    station::ScanQueue();
    least = std::min(least, CpuSeconds() - start);
  }
  if (FilesIn(station::cfg.queueDir) != queued || !fs::is_empty(station::cfg.errorDir)) {
    std::fprintf(stderr, "the archives did not all wait; see %s\n", logs.c_str());
    return 1;
  }
  std::printf("%.6f\n", least);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "scan")
    return Scan(argv[2], argv[3], std::atoi(argv[4]));
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: %s camera|acoustic <archive> <scratch dir> <runs>\n"
                 "       %s scan <storage dir> <log dir> <passes>\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string kind = argv[1], archive = argv[2], scratch = argv[3];
  const int runs = std::atoi(argv[4]);
  const bool camera = kind == "camera";
  station::cfg.queueDir = scratch + "/store/queue";
  station::cfg.errorDir = scratch + "/store/error";
  fs::create_directories(station::cfg.queueDir);
  fs::create_directories(station::cfg.errorDir);
  zelk::LogConfig logging;
  logging.Path = scratch + "/logs";
  if (zelk::InitLogging(&logging)) return 1;
  station::logInfo = zelk::NewLogger();
  station::logDebug = zelk::NewDebugger();

  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const std::string queued = station::cfg.queueDir + (camera ? "/a.tar" : "/a.zip");
    if (link(archive.c_str(), queued.c_str()) != 0) {
      std::perror("link");
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    camera ? station::procCameraFile(queued) : station::procAcousticFile(queued);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (fs::exists(queued) || !fs::is_empty(station::cfg.errorDir)) {
      std::fprintf(stderr, "filing failed; see %s/logs\n", scratch.c_str());
      return 1;
    }
    best = std::min(best, took.count());
  }
  std::printf("%.6f\n", best);
  return 0;
}
