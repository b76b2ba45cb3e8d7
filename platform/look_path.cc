#include "platform/look_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/path.h"
#include "platform/strconv.h"

namespace platform {
namespace {

std::string ExecErrorText(std::string_view file, std::string_view why) {
  std::string text = "exec: ";
  AppendQuote(text, file);
  text += ": ";
  text.append(why);
  return text;
}

// 0 when path names a file this process may execute, else the errno that says why not.
int NotExecutable(const std::string& path) {
  struct stat st;
  // stat follows symlinks, so a link to an executable counts, and a missing file gives ENOENT.
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // eaccess judges by the effective user and group, as exec would.
  if (::eaccess(path.c_str(), X_OK) == 0) return 0;
  return errno;
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  if (file.find('/') != std::string_view::npos) {
    std::string path(file);
    if (const int err = NotExecutable(path); err != 0) {
      return Fail(ExecErrorText(file, ErrnoText(err)));
    }
    return path;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // For "/x:" the first pass takes "/x" and leaves "", which this turns into "." so the next
    // pass searches the current directory.
    if (colon != std::string_view::npos && dirs.empty()) dirs = ".";  // a trailing ':'
    if (dir.empty()) dir = ".";
    std::string path = JoinPath(dir, file);
    if (NotExecutable(path) != 0) continue;
    if (path.front() != '/') {
      return Fail(ExecErrorText(file, "cannot run executable found relative to current directory"));
    }
    return path;
  }
  return Fail(ExecErrorText(file, "executable file not found in $PATH"));
}

}  // namespace platform
