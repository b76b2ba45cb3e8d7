// Range header parsing and multipart boundaries for the file server.

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/internal.h"

namespace platform::http::internal {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The end is inclusive: start 10, length 5 and size 100 give "bytes 10-14/100".
std::string ByteRange::ContentRange(std::int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

namespace {

// The whole string must be digits: "12x" fails, and so does a value too large for int64.
// from_chars accepts a leading '-', so callers check the sign.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// An empty header yields no ranges and no error. Empty elements between commas are skipped, and
// unsatisfiable specs are dropped; kNoOverlap comes only when every spec was unsatisfiable and
// none survived.
RangeError ParseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>* out) {
  out->clear();
  if (s.empty()) return RangeError::kNone;
  if (s.substr(0, 6) != "bytes=") return RangeError::kInvalid;
  s.remove_prefix(6);
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view first = TrimOWS(ra.substr(0, dash)), last = TrimOWS(ra.substr(dash + 1));
      ByteRange r{};
      if (first.empty()) {
        // "-N": the last N bytes.
        std::optional<std::int64_t> n = ParseInt(last);
        // "-0" parses as 0, so the sign of the text is checked as well as the value.
        if (!n || *n < 0 || last[0] == '-') return RangeError::kInvalid;
        if (*n == 0) {
          no_overlap = true;  // asks for nothing, so nothing can be given
        } else {
          // A suffix longer than the file takes all of it: size 100 and "-500" give start 0,
          // length 100.
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          out->push_back(r);
        }
      } else {
        std::optional<std::int64_t> a = ParseInt(first);
        if (!a || *a < 0) return RangeError::kInvalid;
        // A start at or past the end can't overlap the file, so it counts only toward kNoOverlap.
        if (*a >= size) {
          no_overlap = true;
        } else {
          r.start = *a;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            std::optional<std::int64_t> b = ParseInt(last);
            if (!b || *b < r.start) return RangeError::kInvalid;
            // The end is clamped to the last byte: size 100 and "90-200" give length 10.
            r.length = std::min(*b, size - 1) - r.start + 1;
          }
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string RandomBoundary() {
  unsigned char raw[30];
  size_t got = 0;
  // Loops until all 30 bytes are filled, whatever each call returns.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two hex digits, so the boundary is 60 characters.
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace platform::http::internal
