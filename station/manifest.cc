/*
 * Parses an archive manifest from a reader the caller supplies into a key-to-value map, and turns
 * the device's date and time text into a "YYYYMMDD_hhmmss" name. ReadManifest keeps one buffer of
 * kManifestLineLimit bytes and moves the unread bytes to its front between reads, so memory stays
 * bounded whatever the input length. RecordingName consumes its text from the front with small
 * helpers, then range-checks the fields.
 */
#include "station/manifest.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/format.h"
#include "platform/unicode.h"

namespace station {

namespace {

void TakeLine(std::string_view line, std::map<std::string, std::string>& out) {
  const std::string trimmed = platform::TrimSpace(line);
  const std::size_t eq = trimmed.find('=');
  // A line with no "=", or with more than one, is dropped whole, so "a=b=c" adds nothing; an empty
  // key, as in "=v", is kept.
  if (eq == std::string::npos || trimmed.find('=', eq + 1) != std::string::npos) return;
  out[platform::TrimSpace(std::string_view(trimmed).substr(0, eq))] =
      platform::TrimSpace(std::string_view(trimmed).substr(eq + 1));
}

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Reads exactly `width` digits (or, with min_width < width, at least that many) from the front
// of s as a number; -1 when they are not there.
int TakeNumber(std::string_view& s, std::size_t min_width, std::size_t width) {
  // On a failure s is left as it was. The width caps the value at 99 or 9999, so v cannot
  // overflow. Example: "100" read with (1, 2) gives 10 and leaves "0".
  std::size_t n = 0;
  int v = 0;
  while (n < width && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n < min_width) return -1;
  s.remove_prefix(n);
  return v;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

platform::Result<std::map<std::string, std::string>> ReadManifest(const ReadFn& read) {
  std::map<std::string, std::string> out;
  std::vector<char> buf(kManifestLineLimit);
  std::size_t start = 0, end = 0;
  bool at_end = false;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf.data() + start, '\n', end - start));
    if (nl != nullptr) {
      const std::size_t len = static_cast<std::size_t>(nl - (buf.data() + start));
      TakeLine(DropCR(std::string_view(buf.data() + start, len)), out);
      start += len + 1;
      continue;
    }
    if (at_end) {
      if (start < end) TakeLine(DropCR(std::string_view(buf.data() + start, end - start)), out);
      return out;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    // The buffer is full and holds no newline, so the line with its end exceeds the limit. An
    // unterminated last line of 65536 bytes also fails here, because the end of input is seen only
    // by a later read.
    if (end == buf.size()) return platform::Fail("manifest: line too long");
    platform::Result<std::size_t> n = read(buf.data() + end, buf.size() - end);
    // Lines read before the error are discarded; only the reader's error text is returned.
    if (!n.ok()) return platform::Fail(n.error());
    if (*n == 0) at_end = true;
    end += *n;
  }
}

platform::Result<std::string> RecordingName(std::string_view date, std::string_view time) {
  const std::string text = std::string(date) + " " + std::string(time);
  auto fail = [&](std::string_view why) {
    return platform::Fail(platform::Sprintf("parsing time %q: %s", text, why));
  };
  std::string_view s = text;
  const int month = TakeNumber(s, 2, 2);
  const bool slash1 = month >= 0 && TakeChar(s, '/');
  const int day = slash1 ? TakeNumber(s, 2, 2) : -1;
  const bool slash2 = day >= 0 && TakeChar(s, '/');
  const int year = slash2 ? TakeNumber(s, 4, 4) : -1;
  const bool blank = year >= 0 && TakeChar(s, ' ');
  // Each step runs only if the one before it succeeded, so the first -1 carries through to second.
  const int hour = blank ? TakeNumber(s, 1, 2) : -1;
  const bool colon1 = hour >= 0 && TakeChar(s, ':');
  const int minute = colon1 ? TakeNumber(s, 2, 2) : -1;
  const bool colon2 = minute >= 0 && TakeChar(s, ':');
  const int second = colon2 ? TakeNumber(s, 2, 2) : -1;
  if (second < 0) return fail("not of the form MM/DD/YYYY hh:mm:ss");
  // A fraction of a second: "." or "," and at least one digit.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && s[1] >= '0' && s[1] <= '9') {
    s.remove_prefix(1);
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
  }
  if (!s.empty()) return fail("extra text");
  // Must come before DaysIn, which indexes its table with month - 1.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(month, year)) return fail("day out of range");
  // Only upper bounds are needed, because a parsed number is never negative.
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  return platform::Sprintf("%04d%02d%02d_%02d%02d%02d", year, month, day, hour, minute, second);
}

}  // namespace station
