// The copy worker's load: raw 1280x720 rgb24 frames pushed through a copier at full speed,
// producer -> pipe -> copier -> pipe -> consumer. The copier is a child process, either cat
// (the anchor) or this program running the station's stream copy, so each is measured alike:
// throughput over the whole stream and the copier's own CPU time (wait4).
//
//   pipe_bench [--frames N]     runs both copiers and prints the figures and ratios
//   pipe_bench --copy           the stream copy from standard input to standard output

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/splice.h"

namespace {

constexpr std::size_t kFrameBytes = 1280 * 720 * 3;

struct Figures {
  double seconds = 0;      // wall time from the first byte written to the last one read
  double cpu_seconds = 0;  // the copier's user and system time
  std::size_t bytes = 0;
};

int CopyMain() {
  platform::Fd in(0), out(1);
  const platform::Status s = platform::CopyStream(in, out);
  in.release();
  out.release();
  if (!s.ok()) std::fprintf(stderr, "copy: %s\n", s.error().c_str());
  return s.ok() ? 0 : 1;
}

// Runs argv with stdin and stdout on the given descriptors.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

Figures Measure(const std::vector<std::string>& copier, int frames) {
  int a[2], b[2];
  if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) std::exit(1);
  const pid_t pid = Spawn(copier, a[0], b[1]);
  close(a[0]);
  close(b[1]);

  Figures f;
  const auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    std::string frame(kFrameBytes, '\0');
    for (int i = 0; i < frames; ++i) {
      std::memset(frame.data(), i & 0xff, frame.size());
      for (std::size_t off = 0; off < frame.size();) {
        const ssize_t n = write(a[1], frame.data() + off, frame.size() - off);
        if (n <= 0) std::exit(1);
        off += static_cast<std::size_t>(n);
      }
    }
    close(a[1]);
  });
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = read(b[0], buf.data(), buf.size())) > 0;)
    f.bytes += static_cast<std::size_t>(n);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  producer.join();
  close(b[0]);

  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  f.cpu_seconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                  ru.ru_stime.tv_usec / 1e6;
  if (f.bytes != kFrameBytes * static_cast<std::size_t>(frames) || status != 0) {
    std::fprintf(stderr, "%s: %zu bytes, status %d\n", copier[0].c_str(), f.bytes, status);
    std::exit(1);
  }
  return f;
}

void Print(const char* name, const Figures& f, const Figures& anchor) {
  const double mb_s = f.bytes / 1e6 / f.seconds;
  const double cpu_gb = f.cpu_seconds / (f.bytes / 1e9);
  const double anchor_mb_s = anchor.bytes / 1e6 / anchor.seconds;
  const double anchor_cpu_gb = anchor.cpu_seconds / (anchor.bytes / 1e9);
  std::printf("  %-12s %9.0f MB/s (x%.2f)   %7.3f CPU s/GB (x%.2f)\n", name, mb_s,
              mb_s / anchor_mb_s, cpu_gb, anchor_cpu_gb > 0 ? cpu_gb / anchor_cpu_gb : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--copy") == 0) return CopyMain();
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::atoi(argv[++i]);
  }
  const std::string self = "/proc/self/exe";
  char exe[4096];
  const ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = '\0';

  // Once each to warm caches, then the measured runs.
  Measure({"cat"}, frames / 10 + 1);
  Measure({exe, "--copy"}, frames / 10 + 1);
  const Figures cat = Measure({"cat"}, frames);
  const Figures ours = Measure({exe, "--copy"}, frames);
  std::printf("%d frames of 1280x720 rgb24 (%.2f GB) through each copier; ratio to cat:\n", frames,
              cat.bytes / 1e9);
  Print("cat", cat, cat);
  Print("stream copy", ours, cat);
  std::printf("  (the pipeline needs 25 frames/s = %.1f MB/s)\n", 25.0 * kFrameBytes / 1e6);
  return 0;
}
