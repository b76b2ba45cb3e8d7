/*
 * Implements the read, write and close loops shared by Fd and File, and the Fd, Pipe and
 * null-device wrappers over them. Fd passes an empty path, so its error texts read "read:
 * <reason>" rather than naming a file.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd_internal.h"
#include "platform/path.h"

namespace platform {
namespace internal {
namespace {

// Builds "<op> <path>: <reason>", leaving out the path and its space when path is empty. errnum
// travels in the Failure and is 0 when no errno applies, as for a short write.
Failure FailWith(std::string_view op, std::string_view path, std::string_view reason,
                 int errnum = 0) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text.append(path);
  }
  text += ": ";
  text.append(reason);
  return Fail(std::move(text), errnum);
}

}  // namespace

Result<std::size_t> ReadFd(int fd, char* buf, std::size_t n, std::string_view path) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return FailWith("read", path, ErrnoText(errno));
  }
}

Status WriteFd(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // EINTR means the call was interrupted before writing anything, so the same bytes are sent
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailWith("write", path, ErrnoText(errno), errno);
    // A write that takes nothing would loop for ever.
    if (n == 0) return FailWith("write", path, "short write");
    // A partial write advances past the bytes taken: 10 bytes with n = 4 leaves 6 for the next
    // write.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status CloseFd(int* fd, std::string_view path) {
  if (*fd < 0) return {};
  // Linux releases the number even when close fails (EINTR included), so it is never retried:
  // a retry could close a number another thread has just been given.
  if (::close(std::exchange(*fd, -1)) != 0) {
    return FailWith("close", path, ErrnoText(errno), errno);
  }
  return {};
}

}  // namespace internal

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { (void)Close(); }

Status Fd::Close() { return internal::CloseFd(&fd_, ""); }

Result<std::size_t> Fd::Read(char* buf, std::size_t n) const {
  return internal::ReadFd(fd_, buf, n, "");
}

Status Fd::WriteAll(std::string_view bytes) const { return internal::WriteFd(fd_, bytes, ""); }

Result<Pipe> Pipe::Make() {
  int fds[2];
  // O_CLOEXEC is set as the pipe is created, so no child forked in between can inherit either end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> OpenNull() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrorText("open", "/dev/null", errno));
  return Fd(fd);
}

}  // namespace platform
