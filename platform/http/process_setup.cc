// What a process that serves HTTP needs of the system, set before a listener opens.
//
// Open files: every connection holds a descriptor for as long as its client stays, and idle
// clients may stay for ever (there are no time-outs). The usual soft limit of 1,024 would lock
// new clients out after a thousand idle ones, so the soft limit goes up to the hard limit.
// Nothing here uses select(2), which could not take descriptors past 1,023.
//
// The highest descriptor numbers below that limit are kept for the rest of the process (see
// platform/descriptor_reserve.h): the listener moves a connection accepted among them below
// them, or refuses it.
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

#include "platform/http/internal.h"

namespace platform::http::internal {
namespace {

constexpr int kMapThreshold = 256 << 10;

// Raises the soft open-file limit to the hard one where allowed; a refusal leaves the old
// limit, which still works.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void ReleaseFreeMemory() { ::malloc_trim(0); }

void PrepareProcess() {
  RaiseOpenFileLimit();
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}

}  // namespace platform::http::internal
