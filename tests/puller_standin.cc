// Stands in for "ffmpeg" in the VOD tests: it does nothing until a signal ends it, whatever its
// arguments. Run under a name containing "ffmpeg" with an argument containing
// "tcp://127.0.0.1:", it is what the station takes for a camera puller; put first in the
// station's search path as "ffmpeg", it is the puller (and encoder) the station starts.

#include <unistd.h>

int main() {
  for (;;) pause();
}
