#include "platform/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace platform {
namespace {

// What the rest of the process holds at most at once beyond what it holds at rest: a commit
// (the part read and the file written), a filing (archive, result, temporary file), a log
// rotation (the new file and the archive being compressed), a start of the pipeline and a
// puller (three pipes and a process descriptor each), a probe, a rozize exchange, a scan of
// the process table, and a call-trace report reading the executable and its libraries. That
// is a few dozen; 128 leaves room to spare.
constexpr int kMaxReserve = 128;

thread_local bool client_thread = false;

// The kept descriptors under `limit`: a quarter of a small limit, so that clients still get
// most of it.
int ReserveUnder(int limit) { return std::min(kMaxReserve, limit / 4); }

}  // namespace

int OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return 0;
  }
  return static_cast<int>(limit.rlim_cur);
}

int ReservedDescriptors() { return ReserveUnder(OpenFileLimit()); }

bool InDescriptorReserve(int fd) {
  // Read once: a limit changed between two readings would mix two reserves.
  const int limit = OpenFileLimit();
  return limit > 0 && fd >= limit - ReserveUnder(limit);
}

int MoveOutOfReserve(int fd) {
  if (fd < 0 || !InDescriptorReserve(fd)) return fd;
  // The number was the lowest free one when it was opened; others may have been freed since
  // (an accept waiting for its client holds the number it was given before it waited).
  const int lower = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ::close(fd);
  if (lower >= 0 && !InDescriptorReserve(lower)) return lower;
  if (lower >= 0) ::close(lower);
  errno = EMFILE;
  return -1;
}

void MarkClientThread() { client_thread = true; }

int ForClientWork(int fd) { return client_thread ? MoveOutOfReserve(fd) : fd; }

Fd ForClientWork(Fd fd) { return Fd(ForClientWork(fd.release())); }

}  // namespace platform
