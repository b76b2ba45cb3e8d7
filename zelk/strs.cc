/*
 * Turns arbitrary log text into printable lines. AlreadyClean spots text that needs no work; strs
 * trims trailing white space, splits at line ends and drops characters it cannot print; Cleaned
 * wraps the result as one text or as a list of lines.
 */
#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode.h"
#include "zelk/internal.h"

namespace zelk::internal {

// Empty text counts as clean, and any byte of 0x80 or above fails whether char is signed or not.
bool AlreadyClean(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return s.empty() || s.back() != ' ';
}

std::vector<std::string> strs(std::string_view text) {
  if (AlreadyClean(text)) return {std::string(text)};
  // Only space, tab, CR and LF are trimmed, and text made only of these still yields one empty
  // line.
  while (!text.empty()) {
    const char c = text.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    text.remove_suffix(1);
  }
  std::vector<std::string> lines(1);
  lines.back().reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Skipping the CR lets the LF alone start the next line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;  // CRLF is one end
    const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
    i += d.size;
    if (d.rune == '\r' || d.rune == '\n') {
      lines.emplace_back();
    } else if (platform::IsSpace(d.rune)) {
      lines.back().push_back(' ');
    } else if (platform::IsPrint(d.rune)) {
      platform::AppendRune(&lines.back(), d.rune);
    }
  }
  return lines;
}

AttrValue Cleaned(std::string_view text) {
  if (AlreadyClean(text)) return AttrValue{std::string(text)};
  std::vector<std::string> lines = strs(text);
  if (lines.size() == 1) return AttrValue{std::move(lines.front())};
  return AttrValue{std::move(lines)};
}

}  // namespace zelk::internal
