#include "zelk/writer.h"

#include "zelk/internal.h"

namespace zelk {
namespace internal {

std::shared_ptr<Writer> newWriter(bool dbg, std::span<const Value> args) {
  Attrs attrs = parse(nullptr, args);
  attrs.Set("trace", AttrValue{"0"});
  return std::make_shared<Writer>(std::move(attrs), dbg);
}

}  // namespace internal

namespace {

// Where to cut a piece of at most max bytes: before a character that would be split, unless
// the piece is nothing but continuation bytes.
std::size_t CutAt(std::string_view s, std::size_t max) {
  std::size_t cut = max;
  while (cut > max - 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80 ? max : cut;
}

}  // namespace

void Writer::LogLine(std::string_view line) {
  if (dbg_ && !internal::DebugOn()) return;
  internal::log(line, arg_);
}

std::size_t Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  std::string_view rest = buf_;
  // A line leaves the buffer before it is logged, and the lines taken leave it even when logging
  // one of them throws (no memory): a failed line is lost rather than logged again, or held for
  // ever, by the next write.
  struct Taken {
    std::string& buf;
    const std::string_view& rest;
    ~Taken() { buf.erase(0, buf.size() - rest.size()); }
  } taken{buf_, rest};
  for (;;) {
    // Only a line end within the bound matters; looking further would rescan a large write
    // without line ends once per piece.
    const std::size_t lf = rest.substr(0, kMaxLine + 1).find('\n');
    std::string_view line;
    if (lf != std::string_view::npos && lf <= kMaxLine) {
      line = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
    } else if (rest.size() > kMaxLine) {
      line = rest.substr(0, CutAt(rest, kMaxLine));
      rest.remove_prefix(line.size());
    } else {
      break;
    }
    LogLine(line);
  }
  return bytes.size();
}

}  // namespace zelk
