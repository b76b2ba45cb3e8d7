/*
 * Percent-decodes query text and finds the first value of a named item, skipping items that hold
 * ';', are empty or fail to decode.
 */
#include "vorn/internal/query.h"

namespace vorn::internal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A '%' needs two more characters, so "%4" at the end and "%zz" both give nullopt.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2*16+11 = 43, the byte '+', which, unlike a literal '+', is not turned into a
      // space.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> FirstQueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    std::string_view item = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // With "a;b=1&b=2" and name "b", the first item is skipped and "2" is returned.
    if (item.empty() || item.find(';') != std::string_view::npos) continue;
    const std::size_t eq = item.find('=');
    const std::optional<std::string> key = QueryUnescape(item.substr(0, eq));
    if (!key) continue;
    const std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!value) continue;
    // A key or value that fails to decode drops only that item; the search goes on with the next
    // one.
    if (*key == name) return value;
  }
  return std::nullopt;
}

}  // namespace vorn::internal
