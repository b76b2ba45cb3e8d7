// The request target, taken apart once the parser has checked the request line.

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace platform::http::internal {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string ParseTarget(std::string_view target, Request* r) {
  std::string_view rest = target;
  if (rest.size() > 7 &&
      (EqualFold(rest.substr(0, 7), "http://") || EqualFold(rest.substr(0, 8), "https://"))) {
    rest.remove_prefix(rest.find("://") + 3);
    size_t slash = rest.find_first_of("/?");
    r->host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest[0] == '?') return "invalid URI";
  }
  if (rest.empty() || rest[0] != '/') return "invalid URI";
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) r->raw_query = std::string(rest.substr(q + 1));
  std::optional<std::string> path = UnescapePath(raw_path);
  if (!path) return "invalid URL escape";
  // A NUL would end the path early wherever it reaches a system call or a C string, so the
  // name a handler checks would not be the one it opens.
  if (path->find('\0') != std::string::npos) return "invalid NUL in URL path";
  r->path = std::move(*path);
  return "";
}

}  // namespace platform::http::internal
