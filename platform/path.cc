/*
 * Handles slash-separated paths by lexical rules and creates directories. JoinPath, DirName and
 * AbsPath each build a string and pass it through CleanPath. MkdirAll recurses towards the root
 * until stat finds an existing element, then creates each missing one on the way back.
 */
#include "platform/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {

std::string CleanPath(std::string_view p) {
  // Rootedness is taken before splitting, because the split drops the empty element a leading
  // slash makes.
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    // A ".." removes the element before it unless that is itself "..". With nothing to remove, it
    // is kept in a relative path and dropped in a rooted one: "/../a/../../b" gives "/b",
    // "a/../.." gives "..".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined.append(name);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the prefix, so "/a" gives "/" rather than "", which would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return Fail("getwd: " + ErrnoText(errno));
  return JoinPath(cwd.get(), path);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathErrorText("mkdir", path, ENOTDIR), ENOTDIR);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MkdirAll(trimmed.substr(0, slash), mode); !s.ok()) return s;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator: what counts is that a directory is there now.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // This names the path of this recursion level, so a failing parent is the one named.
    return Fail(PathErrorText("mkdir", path, err), err);
  }
  return {};
}

}  // namespace platform
