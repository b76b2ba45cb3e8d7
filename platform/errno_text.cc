/*
 * Turns errno values into lower-case reason texts and "<op> <path>: <reason>" lines, and sorts
 * errno values into disk and memory shortages.
 */
#include "platform/errno_text.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only an initial ASCII capital is lowered, so "No such file or directory" becomes "no such file
  // or directory"; an empty text comes back unchanged.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out.append(path);
  out += ": ";
  out += ErrnoText(err);
  return out;
}

bool IsOutOfSpace(int err) { return err == ENOSPC || err == EDQUOT; }

bool IsShortage(int err) { return IsOutOfSpace(err) || err == ENOMEM; }

}  // namespace platform
