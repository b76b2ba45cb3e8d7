// Log entries per second into a rotating file with 1 and 8 threads, against two floors of the
// same entry bytes into one file, single-threaded: a buffered fwrite loop (what no durable
// logger can beat), and one write(2) plus one size query (fstat) per entry, the cost the design
// fixes (every entry reaches the file before Emit returns; rotation needs the size). The ratios
// say how many times longer zelk takes than each floor.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zelk/zelk.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 400000;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void LogOne(const zelk::LogFunc& log, int i) {
  log("chunk {{chunk}} of {{file}} stored", "chunk", i, "file", "CAM01_20260209_153000.tar", "crc",
      zelk::Hex32{static_cast<uint32_t>(i * 2654435761u)}, "size", 1400);
}

double RunZelk(int threads) {
  const zelk::LogFunc log = zelk::NewLogger();
  const int per_thread = kEntries / threads;
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&log, per_thread, t] {
      for (int i = 0; i < per_thread; ++i) LogOne(log, t * per_thread + i);
    });
  }
  for (std::thread& th : pool) th.join();
  return Seconds(start);
}

// The bytes of one entry as zelk writes it.
std::string SampleEntry() {
  zelk::LogItem item;
  item.When = std::chrono::system_clock::now();
  item.Mesg = "chunk 123456 of CAM01_20260209_153000.tar stored";
  item.Attr.Set("crc", zelk::AttrValue{"5f3a9c01"});
  item.Attr.Set("size", zelk::AttrValue{"1400"});
  std::string text;
  item.AppendTo(&text);
  return text;
}

double RunFloor(const std::string& path) {
  const std::string entry = SampleEntry();
  const auto start = Clock::now();
  FILE* f = std::fopen(path.c_str(), "a");
  for (int i = 0; i < kEntries; ++i) std::fwrite(entry.data(), 1, entry.size(), f);
  std::fclose(f);
  return Seconds(start);
}

double RunSyscallFloor(const std::string& path) {
  const std::string entry = SampleEntry();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  const auto start = Clock::now();
  struct stat st;
  for (int i = 0; i < kEntries; ++i) {
    if (write(fd, entry.data(), entry.size()) < 0 || fstat(fd, &st) != 0) break;
  }
  const double took = Seconds(start);
  close(fd);
  return took;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zelk-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  zelk::LogConfig cfg;
  cfg.Path = dir + "/logs";
  cfg.Split = 32 << 20;  // a few rotations per run, so rotation and compression are included
  cfg.Keep = 3;
  if (zelk::InitLogging(&cfg)) return 1;

  const double floor = RunFloor(dir + "/floor");
  const double syscall_floor = RunSyscallFloor(dir + "/syscall-floor");
  const double one = RunZelk(1);
  const double eight = RunZelk(8);
  std::printf("entries per run:         %d (%zu bytes each)\n", kEntries, SampleEntry().size());
  std::printf("floor (fwrite, 1 thread): %10.0f entries/s\n", kEntries / floor);
  std::printf("floor (write+fstat):      %10.0f entries/s\n", kEntries / syscall_floor);
  std::printf(
      "zelk, 1 thread:           %10.0f entries/s  %.2f x fwrite time, %.2f x write+fstat\n",
      kEntries / one, one / floor, one / syscall_floor);
  std::printf(
      "zelk, 8 threads:          %10.0f entries/s  %.2f x fwrite time, %.2f x write+fstat\n",
      kEntries / eight, eight / floor, eight / syscall_floor);
  std::filesystem::remove_all(dir);
  return 0;
}
