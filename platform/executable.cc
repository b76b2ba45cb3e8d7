#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/path.h"

namespace platform {

Result<std::string> ExecutablePath() {
  constexpr char kSelf[] = "/proc/self/exe";
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return Fail(PathErrorText("readlink", kSelf, errno));
    // A link that fills the buffer may have been cut: try again with more room.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
