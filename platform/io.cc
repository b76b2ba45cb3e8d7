#include "platform/io.h"

#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// A sink over a file descriptor that the process owns for its whole life.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  std::size_t Write(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  const int fd_;
};

}  // namespace

Writer& Stdout() {
  // Never destroyed, so late writers during exit still find it.
  static FdWriter* const w = new FdWriter(STDOUT_FILENO);
  return *w;
}

Writer& Stderr() {
  static FdWriter* const w = new FdWriter(STDERR_FILENO);
  return *w;
}

}  // namespace platform
