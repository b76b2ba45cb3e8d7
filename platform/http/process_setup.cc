// What a process that serves HTTP needs of the system, set before a listener opens.
//
// Open files: every connection holds a descriptor for as long as its client stays, and idle
// clients may stay for ever (there are no time-outs). The usual soft limit of 1,024 would lock
// new clients out after a thousand idle ones, so the soft limit goes up to the hard limit.
// Nothing here uses select(2), which could not take descriptors past 1,023.
//
// The highest descriptor numbers below that limit are kept for the rest of the process: its
// log files and their archives, the files of uploads and filing, the pipes of its children,
// its probes and its own clients. Idle clients could otherwise take every descriptor, and the
// service would fail at its own work while still taking connections. The kernel hands out the
// lowest free number, so a descriptor that lands in the reserve shows that every number below
// it is taken; the HTTP side gives such a descriptor up at once (see InDescriptorReserve).
//
// Memory: request bodies of many megabytes come and go on many threads. Left to itself, the
// allocator raises its threshold for mapping large blocks each time one is freed, after which
// bodies land in the per-thread heaps, which keep their pages after the body is gone. A fixed
// threshold keeps every large block mapped on its own, so its memory goes back to the system
// when its request ends. What a handler made of a large body (the arguments of a form, say)
// is many small blocks spread over those heaps; after such a request the heaps are trimmed
// of the free pages it left.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "platform/http/internal.h"

namespace platform::http::internal {
namespace {

constexpr int kMapThreshold = 256 << 10;

// What the rest of the process holds at most at once beyond what it holds at rest: a commit
// (the part read and the file written), a filing (archive, result, temporary file), a log
// rotation (the new file and the archive being compressed), a start of the pipeline and a
// puller (three pipes and a process descriptor each), a probe, a rozize exchange, a scan of
// the process table, and a call-trace report reading the executable and its libraries. That
// is a few dozen; 128 leaves room to spare. Under a small limit a quarter is kept instead, so
// that clients still get most of it (50 of 200).
constexpr rlim_t kMaxReserve = 128;

// The soft open-file limit as PrepareProcess left it; 0 until then, and while it has none
// that a descriptor number could reach.
std::atomic<int> open_file_limit{0};

// Returns the soft open-file limit, raised to the hard one where allowed.
rlim_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t old = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // A refusal leaves the old limit, which still works.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = old;
  }
  return limit.rlim_cur;
}

}  // namespace

void ReleaseFreeMemory() { ::malloc_trim(0); }

int OpenFileLimit() { return open_file_limit.load(std::memory_order_relaxed); }

int ReservedDescriptors() {
  return static_cast<int>(std::min<rlim_t>(kMaxReserve, OpenFileLimit() / 4));
}

bool InDescriptorReserve(int fd) {
  const int limit = OpenFileLimit();
  return limit > 0 && fd >= limit - ReservedDescriptors();
}

void PrepareProcess() {
  const rlim_t limit = RaiseOpenFileLimit();
  if (limit != RLIM_INFINITY && limit <= static_cast<rlim_t>(INT_MAX)) {
    open_file_limit = static_cast<int>(limit);
  }
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}

}  // namespace platform::http::internal
