// Stands in for "ffmpeg" in the VOD tests: it does nothing until a signal ends it, whatever its
// arguments. Run under a name containing "ffmpeg" with an argument containing
// "tcp://127.0.0.1:", it is what the station takes for a camera puller; put first in the
// station's search path as "ffmpeg", it is the puller (and encoder) the station starts.
// An argument ending in "/exit-<n>" (a camera URL such as "rtsp://127.0.0.1:9/exit-3") makes
// it end at once with status n instead, as a puller does whose camera stream ends or fails.

#include <unistd.h>

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  constexpr std::string_view kExit = "/exit-";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t at = arg.rfind(kExit);
    if (at != std::string_view::npos) return std::atoi(argv[i] + at + kExit.size());
  }
  for (;;) pause();
}
