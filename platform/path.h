#ifndef PLATFORM_PATH_H_
#define PLATFORM_PATH_H_

// Slash-separated paths handled lexically, and the directory operations the service needs.
// Pure functions are thread-safe; the file-system ones are as safe as the calls they make.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/errno_text.h"  // IWYU pragma: export
#include "platform/result.h"

namespace platform {

// The shortest lexically equivalent path: one slash between elements, no "." elements, ".."
// resolved against the element before it (dropped at the root), no trailing slash. "" -> ".".
std::string CleanPath(std::string_view path);

// dir and name joined with a slash, then cleaned. An empty dir gives the cleaned name.
std::string JoinPath(std::string_view dir, std::string_view name);

// All but the last element, cleaned ("a/b/c" -> "a/b", "/a" -> "/", "a" -> ".").
std::string DirName(std::string_view path);

// path made absolute against the working directory and cleaned; fails with "getwd: <reason>".
Result<std::string> AbsPath(std::string_view path);

// Creates path and its missing parents with mode (the umask applies); an existing directory is
// success. Fails with "mkdir <path>: <reason>", naming the element that failed.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace platform

#endif  // PLATFORM_PATH_H_
