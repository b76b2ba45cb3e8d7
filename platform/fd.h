#ifndef PLATFORM_FD_H_
#define PLATFORM_FD_H_

// Owned file descriptors. Every descriptor the service opens is close-on-exec, so a child
// process inherits only the standard streams it was given.
//
// Fd and Pipe are move-only; their destructors close and never throw. Not thread-safe: one
// owner at a time (the number itself may be used from several threads while the owner lives).

#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace platform {

class Fd {
 public:
  Fd() noexcept = default;
  // Takes ownership of fd (-1 for none).
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and reports the close's error ("close: <reason>"); closing none is success.
  Status Close();

  // One read(2), retried on EINTR: the bytes read (0 at the end), or the error.
  Result<std::size_t> Read(char* buf, std::size_t n) const;
  // Writes all of bytes, retrying short writes and EINTR.
  Status WriteAll(std::string_view bytes) const;

 private:
  int fd_ = -1;
};

// A pipe: read end and write end, both close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
  static Result<Pipe> Make();
};

// The null device opened for reading and writing ("/dev/null").
Result<Fd> OpenNull();

}  // namespace platform

#endif  // PLATFORM_FD_H_
