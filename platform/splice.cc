#include "platform/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/path.h"
#include "platform/sigpipe_guard.h"

namespace platform {
namespace {

// Large enough to empty a grown pipe in one call; the kernel moves what the pipes hold.
constexpr std::size_t kSpliceChunk = std::size_t{1} << 20;
constexpr std::size_t kBufferSize = std::size_t{128} << 10;

// Whether `from` is a pipe without writers and with nothing left in it: its end, which a
// read would report before any write was tried.
bool InputEnded(const Fd& from) {
  pollfd p{from.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0;
}

Status Failed(const char* op, int err) { return Fail(std::string(op) + ": " + ErrnoText(err)); }

// The plain copy, for descriptors splice cannot join (neither of them a pipe).
Status ReadWriteCopy(const Fd& from, const Fd& to) {
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (;;) {
    Result<std::size_t> n = from.Read(buf.get(), kBufferSize);
    if (!n.ok()) return Fail(n.error());
    if (*n == 0) return {};
    std::size_t done = 0;
    while (done < *n) {
      const ssize_t w = ::write(to.get(), buf.get() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Failed("write", errno);
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

Status CopyStream(const Fd& from, const Fd& to) {
  const SigpipeGuard no_sigpipe;
  for (;;) {
    const ssize_t n = ::splice(from.get(), nullptr, to.get(), nullptr, kSpliceChunk, SPLICE_F_MOVE);
    if (n > 0) continue;
    if (n == 0) return {};
    switch (errno) {
      case EINTR:
        continue;
      case EINVAL:  // neither end is a pipe, or the file system cannot splice
      case ENOSYS:
        return ReadWriteCopy(from, to);
      case EPIPE:
        // splice checks the reader before the end of input; a plain copy would have read
        // the end first and written nothing.
        if (InputEnded(from)) return {};
        return Failed("write", EPIPE);
      default:
        return Failed("splice", errno);
    }
  }
}

}  // namespace platform
