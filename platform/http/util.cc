// Dates, status texts, path escaping and cleaning, content sniffing.

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/path.h"

namespace platform::http {
namespace {

// Indexed by tm_wday and tm_mon, with 0 meaning Sunday and January.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Names are matched exactly and with case; no match gives -1.
int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

bool KnownDay(std::string_view d, bool long_form) {
  for (int i = 0; i < 7; ++i) {
    if (d == (long_form ? kLongDays[i] : kDays[i])) return true;
  }
  return false;
}

// Reads exactly `n` digits at `pos` (a leading space counts as zero when `space_pad`).
bool Digits(std::string_view s, size_t pos, size_t n, int* out, bool space_pad = false) {
  // Bounds are checked first, so a short string fails instead of being read past its end; with
  // space_pad, " 2" reads as 2.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (space_pad && i == 0 && c == ' ') continue;
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

std::optional<std::int64_t> ToUnix(int year, int mon, int day, int h, int m, int s) {
  // mon < 0 rejects a name MonthIndex did not find. Seconds up to 60 allow a leap second, and days
  // are not checked against the month's length, which is left to timegm.
  if (mon < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm));
}

// "15:04:05" at pos.
bool Clock(std::string_view s, size_t pos, int* h, int* m, int* sec) {
  // The length is checked before the colons are indexed, so a string that ends early fails rather
  // than being read past.
  return pos + 8 <= s.size() && Digits(s, pos, 2, h) && s[pos + 2] == ':' &&
         Digits(s, pos + 3, 2, m) && s[pos + 5] == ':' && Digits(s, pos + 6, 2, sec);
}

}  // namespace

// Formats in UTC in the IMF-fixdate layout: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

namespace internal {

// Recognises the three layouts by exact length and separator positions, tried in order; a string
// matching none gives nullopt.
std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  int day, year, h, m, sec;
  // IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT"
  if (s.size() == 29 && s[3] == ',' && KnownDay(s.substr(0, 3), false) && s[4] == ' ' &&
      Digits(s, 5, 2, &day) && s[7] == ' ' && s[11] == ' ' && Digits(s, 12, 4, &year) &&
      s[16] == ' ' && Clock(s, 17, &h, &m, &sec) && s.substr(25) == " GMT") {
    // The month name is bytes 8 to 10; an unknown name gives -1, which ToUnix rejects.
    return ToUnix(year, MonthIndex(s.substr(8, 3)), day, h, m, sec);
  }
  // RFC 850: "Monday, 02-Jan-06 15:04:05 GMT"
  size_t comma = s.find(',');
  // A long weekday name before the comma commits to this layout, so a mismatch after it returns
  // nullopt without trying asctime.
  if (comma != std::string_view::npos && KnownDay(s.substr(0, comma), true)) {
    std::string_view r = s.substr(comma);
    if (r.size() == 24 && r[1] == ' ' && Digits(r, 2, 2, &day) && r[4] == '-' && r[8] == '-' &&
        Digits(r, 9, 2, &year) && r[11] == ' ' && Clock(r, 12, &h, &m, &sec) &&
        r.substr(20) == " GMT") {
      // Two-digit years below 69 are 20xx and the rest 19xx: "06" becomes 2006 and "94" becomes
      // 1994.
      year += year < 69 ? 2000 : 1900;
      return ToUnix(year, MonthIndex(r.substr(5, 3)), day, h, m, sec);
    }
    return std::nullopt;
  }
  // asctime: "Mon Jan _2 15:04:05 2006"
  if (s.size() == 24 && KnownDay(s.substr(0, 3), false) && s[3] == ' ' && s[7] == ' ' &&
      Digits(s, 8, 2, &day, true) && s[10] == ' ' && Clock(s, 11, &h, &m, &sec) && s[19] == ' ' &&
      Digits(s, 20, 4, &year)) {
    // A day below 10 arrives space-padded, as in "Mon Jan  2 15:04:05 2006", which is why position
    // 8 is read with space_pad.
    return ToUnix(year, MonthIndex(s.substr(4, 3)), day, h, m, sec);
  }
  return std::nullopt;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Unlisted codes get an empty reason phrase.
      return "";
  }
}

// 1xx, 204 and 304 responses carry no body; every other status may.
bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::optional<std::string> UnescapePath(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two more characters: "%4" at the end fails, and "%41" decodes to 'A' as 4*16+1 =
    // 65.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    // c != 0 is needed because strchr also finds the string's terminating zero, which would
    // otherwise let a NUL byte through unescaped.
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      // Every other byte becomes % and two upper-case hex digits, so a space becomes "%20".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Replaces the five markup-significant characters one for one; both quote characters use numeric
// references.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  // Empty input gives "/" without calling the path cleaner; a relative path gets a leading slash
  // first, so "a/b" is cleaned as "/a/b".
  if (p.empty()) return "/";
  std::string out = platform::CleanPath(p.front() == '/' ? std::string(p) : "/" + std::string(p));
  // A trailing slash names a directory or a subtree; keep it.
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace internal
}  // namespace platform::http
