/*
 * Renders a log entry as text: "- ", a local time stamp, the message (a block of lines when it
 * spans several), then each attribute sorted by key and the call stack last. Flush builds the
 * whole entry in one string and writes it once, so a short write is reported as an error.
 */
#include "zelk/item.h"

#include <time.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/internal.h"

namespace zelk {
namespace {

// Writes v as exactly `width` decimal digits at p (v below 10^width); returns the end.
char* PutDigits(char* p, unsigned v, int width) {
  // Fills from the right. A v with more than width digits loses its high digits.
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + width;
}

void AppendStamp(std::string* out, std::chrono::system_clock::time_point when) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const int64_t ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Floors toward the past for times before the epoch: ms = -1 gives secs = 0 and frac = -1,
  // corrected to secs = -1 and frac = 999.
  if (frac < 0) frac += 1000, --secs;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm;
  // Converts in the process's time zone, whose offset tm_gmtoff then supplies.
  localtime_r(&t, &tm);
  // Every entry starts with this stamp, so it is written digit by digit into one buffer:
  // printf would cost more than the rest of the entry's layout.
  char buf[32];
  char* p = buf;
  // A nanosecond time point spans the years 1677 to 2262: four digits.
  p = PutDigits(p, static_cast<unsigned>(tm.tm_year + 1900), 4);
  p = PutDigits(p, static_cast<unsigned>(tm.tm_mon + 1), 2);
  p = PutDigits(p, static_cast<unsigned>(tm.tm_mday), 2);
  *p++ = '_';
  p = PutDigits(p, static_cast<unsigned>(tm.tm_hour), 2);
  p = PutDigits(p, static_cast<unsigned>(tm.tm_min), 2);
  p = PutDigits(p, static_cast<unsigned>(tm.tm_sec), 2);
  *p++ = '.';
  p = PutDigits(p, static_cast<unsigned>(frac), 3);
  // For example, an offset of -18000 seconds prints "-0500", and zero prints "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Offsets stay below 100 hours, so two digits each.
    p = PutDigits(p, static_cast<unsigned>(off / 3600 % 100), 2);
    p = PutDigits(p, static_cast<unsigned>(off / 60 % 60), 2);
  }
  out->append(buf, p);
}

void AppendLines(std::string* out, const std::vector<std::string>& lines, std::string_view indent) {
  out->append("|\n");
  for (const std::string& line : lines) {
    out->append(indent);
    out->append(line);
    out->push_back('\n');
  }
}

// allow_ref is false on the recursive call, so a reference that renders to another reference
// prints an empty value instead of recursing again.
void AppendValue(std::string* out, const AttrValue& value, bool allow_ref) {
  if (const auto* text = std::get_if<std::string>(&value.v)) {
    out->append(*text);
    out->push_back('\n');
  } else if (const auto* lines = std::get_if<std::vector<std::string>>(&value.v)) {
    AppendLines(out, *lines, "    ");
  } else if (const auto* bytes = std::get_if<Bytes>(&value.v)) {
    out->append("|\n");
    internal::AppendHexDump(out, bytes->data, "    ");
  } else if (const auto* ref = std::get_if<Ref>(&value.v); ref && allow_ref) {
    AppendValue(out, internal::ptrToString(*ref), false);
  } else {
    // Any other kind, such as the opaque value of "!BADKEY", prints an empty value.
    out->push_back('\n');
  }
}

}  // namespace

namespace internal {

// Each row holds up to 16 bytes: an 8-digit hex offset, hex pairs padded to full width with an
// extra space after the 8th and 16th, then the printable ASCII column. Empty input gives one
// indented empty line.
void AppendHexDump(std::string* out, std::string_view bytes, std::string_view indent) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (bytes.empty()) {
    out->append(indent);
    out->push_back('\n');
    return;
  }
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zx", at);
    out->append(indent);
    out->append(offset);
    out->append("  ");
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        const auto c = static_cast<unsigned char>(bytes[at + i]);
        out->push_back(kDigits[c >> 4]);
        out->push_back(kDigits[c & 15]);
        out->push_back(' ');
      } else {
        out->append("   ");
      }
      if (i == 7 || i == 15) out->push_back(' ');
    }
    out->push_back('|');
    for (std::size_t i = 0; i < n; ++i) {
      const char c = bytes[at + i];
      out->push_back(c >= 32 && c <= 126 ? c : '.');
    }
    out->append("|\n");
  }
}

}  // namespace internal

void LogItem::AppendTo(std::string* out) const {
  out->append("- ");
  AppendStamp(out, When);
  out->append(": ");
  // Most messages are already clean and skip the line decoding.
  if (internal::AlreadyClean(Mesg)) {
    out->append(Mesg);
    out->push_back('\n');
  } else if (std::vector<std::string> lines = internal::strs(Mesg); lines.size() == 1) {
    out->append(lines.front());
    out->push_back('\n');
  } else {
    AppendLines(out, lines, "  ");
  }
  for (const auto& [key, value] : Attr) {
    // Skipped here so the stack is written after every other attribute, whatever its sort
    // position.
    if (key == "callstack") continue;
    out->append("  ");
    out->append(key);
    out->append(": ");
    AppendValue(out, value, true);
  }
  if (const AttrValue* stack = Attr.Find("callstack")) {
    // A caller-given one-line text is shown as a single frame rather than cutting the entry.
    std::vector<std::string> frames;
    if (const auto* list = std::get_if<std::vector<std::string>>(&stack->v)) {
      frames = *list;
    } else if (const auto* text = std::get_if<std::string>(&stack->v)) {
      frames.push_back(*text);
    }
    if (!frames.empty()) {
      out->append("  callstack:\n");
      for (const std::string& frame : frames) {
        out->append("  - ");
        out->append(frame);
        out->push_back('\n');
      }
    }
  }
}

trisk::Error LogItem::Flush(platform::Writer& w) const {
  std::string text;
  text.reserve(128);
  AppendTo(&text);
  // Anything less than the full entry counts as a failure, since a partial entry cannot be
  // completed later.
  if (w.Write(text) < text.size()) return trisk::Error::New("zelk: short write of a log entry");
  return {};
}

}  // namespace zelk
