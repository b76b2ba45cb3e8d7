#include "platform/proc_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "platform/errno_text.h"
#include "platform/fd.h"
#include "platform/strconv.h"

namespace platform {
namespace {

// A /proc file is made as it is read, so it is read whole in one go: a few hundred bytes.
Result<std::string> ReadProcFile(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathErrorText("open", path, errno), errno);
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathErrorText("read", path, errno), errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Failure Malformed(const std::string& path) {
  return Fail("read " + path + ": unexpected content", EIO);
}

}  // namespace

Result<ProcStat> StatOf(const std::string& which) {
  const std::string path = "/proc/" + which + "/stat";
  const Result<std::string> text = ReadProcFile(path);
  if (!text.ok()) {
    // The entry goes with the process; one that ends while it is read gives ESRCH.
    if (text.errnum() == ENOENT || text.errnum() == ESRCH) {
      return Fail("os: process already finished", ESRCH);
    }
    return Fail(text.error(), text.errnum());
  }
  // "<pid> (<comm>) <state> ...": the command name may hold spaces and parentheses, so the
  // fields are counted from the last ")".
  std::string_view line = *text;
  const std::size_t space = line.find(' ');
  const std::size_t close = line.rfind(')');
  if (space == std::string_view::npos || close == std::string_view::npos || close < space) {
    return Malformed(path);
  }
  const Result<std::uint64_t> pid = ParseUint(line.substr(0, space), 10, 64);
  if (!pid.ok() || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return Malformed(path);
  }
  line.remove_prefix(close + 1);
  // Fields 3 onwards follow, each after one space; field 22 is the 20th of them.
  std::string_view field;
  for (int i = 3; i <= 22; ++i) {
    if (line.empty() || line.front() != ' ') return Malformed(path);
    line.remove_prefix(1);
    const std::size_t end = line.find_first_of(" \n");
    field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  const Result<std::uint64_t> start = ParseUint(field, 10, 64);
  if (!start.ok()) return Malformed(path);
  return ProcStat{static_cast<pid_t>(*pid), *start};
}

Result<std::string> BootId() {
  const std::string path = "/proc/sys/kernel/random/boot_id";
  const Result<std::string> text = ReadProcFile(path);
  if (!text.ok()) return Fail(text.error(), text.errnum());
  std::string id;
  for (const char c : *text) {
    if (c == '-' || c == '\n') continue;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Malformed(path);
    id.push_back(c);
  }
  if (id.size() != 32) return Malformed(path);
  return id;
}

Result<std::uint64_t> PidNamespaceId() {
  const char* path = "/proc/self/ns/pid";
  struct stat st {};
  if (::stat(path, &st) != 0) return Fail(PathErrorText("stat", path, errno), errno);
  return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace platform
