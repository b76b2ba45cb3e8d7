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

// poll(2) retried on EINTR, without a time limit: whether stop (the last entry) turned
// readable.
Result<bool> PollForStop(pollfd* fds, nfds_t n) {
  while (::poll(fds, n, -1) < 0) {
    if (errno != EINTR) return Fail("poll: " + ErrnoText(errno));
  }
  return fds[n - 1].revents != 0;
}

// Waits until the side that held up a transfer can go on, or until stop: `from` when it has
// nothing to give, `to` otherwise. Whether stop came.
Result<bool> AwaitTransfer(const Fd& from, const Fd& to, const Fd& stop) {
  pollfd input{from.get(), POLLIN, 0};
  const bool input_waiting = ::poll(&input, 1, 0) == 1;
  pollfd p[2] = {{input_waiting ? to.get() : from.get(),
                  static_cast<short>(input_waiting ? POLLOUT : POLLIN), 0},
                 {stop.get(), POLLIN, 0}};
  return PollForStop(p, 2);
}

// The plain copy, for descriptors splice cannot join (neither of them a pipe).
Status ReadWriteCopy(const Fd& from, const Fd& to, const Fd& stop) {
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (;;) {
    if (stop.valid()) {
      pollfd p[2] = {{from.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      Result<bool> stopped = PollForStop(p, 2);
      if (!stopped) return Fail(stopped.error());
      if (*stopped) return {};
    }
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

Status CopyStream(const Fd& from, const Fd& to) { return CopyStream(from, to, Fd()); }

Status CopyStream(const Fd& from, const Fd& to, const Fd& stop) {
  const SigpipeGuard no_sigpipe;
  // Set once stop has come: the next transfer is the last.
  bool stopping = false;
  for (;;) {
    // Never blocking inside splice, so the wait between transfers can watch stop as well.
    const ssize_t n = ::splice(from.get(), nullptr, to.get(), nullptr, kSpliceChunk,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) return {};
    if (n < 0) {
      switch (errno) {
        case EINTR:
          continue;
        case EAGAIN:
          break;
        case EINVAL:  // neither end is a pipe, or the file system cannot splice
        case ENOSYS:
          return ReadWriteCopy(from, to, stop);
        case EPIPE:
          // splice checks the reader before the end of input; a plain copy would have read
          // the end first and written nothing.
          if (InputEnded(from)) return {};
          return Failed("write", EPIPE);
        default:
          return Failed("splice", errno);
      }
    }
    if (stopping) return {};
    if (n > 0) continue;
    Result<bool> stopped = AwaitTransfer(from, to, stop);
    if (!stopped) return Fail(stopped.error());
    stopping = *stopped;
  }
}

}  // namespace platform
