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

void AppendStamp(std::string* out, std::chrono::system_clock::time_point when) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const int64_t ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) frac += 1000, --secs;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm;
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff;
  char zone[24] = "Z";
  if (off != 0) {
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02ld%02ld", sign, off / 3600, off / 60 % 60);
  }
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d.%03d%s",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<int>(frac), zone);
  out->append(buf, static_cast<std::size_t>(n));
}

void AppendLines(std::string* out, const std::vector<std::string>& lines, std::string_view indent) {
  out->append("|\n");
  for (const std::string& line : lines) {
    out->append(indent);
    out->append(line);
    out->push_back('\n');
  }
}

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
    out->push_back('\n');
  }
}

}  // namespace

namespace internal {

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
  std::vector<std::string> lines = internal::strs(Mesg);
  if (lines.size() == 1) {
    out->append(lines.front());
    out->push_back('\n');
  } else {
    AppendLines(out, lines, "  ");
  }
  for (const auto& [key, value] : Attr) {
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
  if (w.Write(text) < text.size()) return trisk::Error::New("zelk: short write of a log entry");
  return {};
}

}  // namespace zelk
