// Wildcard matching of names, with the rules and error of Go's path.Match so that patterns
// written for that form behave the same here: "*" and "?" never match "/", classes compare
// whole UTF-8 characters, and a malformed pattern is an error even when the name already
// failed to match.

#include "platform/fs.h"
#include "platform/unicode.h"

namespace platform {
namespace {

constexpr char kBadPattern[] = "syntax error in pattern";

// A run of stars and the literal chunk after it, up to the next star outside a class.
struct Chunk {
  bool star = false;
  std::string_view text;
};

Chunk ScanChunk(std::string_view* pattern) {
  Chunk c;
  std::string_view p = *pattern;
  while (!p.empty() && p.front() == '*') {
    p.remove_prefix(1);
    c.star = true;
  }
  bool in_class = false;
  std::size_t i = 0;
  for (; i < p.size(); ++i) {
    const char ch = p[i];
    if (ch == '\\') {
      if (i + 1 < p.size()) ++i;  // a trailing backslash is reported by MatchChunk
    } else if (ch == '[') {
      in_class = true;
    } else if (ch == ']') {
      in_class = false;
    } else if (ch == '*' && !in_class) {
      break;
    }
  }
  c.text = p.substr(0, i);
  *pattern = p.substr(i);
  return c;
}

// One character of a class, possibly escaped. False for a malformed class.
bool ClassChar(std::string_view* chunk, char32_t* r) {
  std::string_view c = *chunk;
  if (c.empty() || c.front() == '-' || c.front() == ']') return false;
  if (c.front() == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return false;
  }
  const DecodedRune d = DecodeRune(c);
  if (d.rune == kReplacementChar && d.size == 1) return false;
  c.remove_prefix(static_cast<std::size_t>(d.size));
  if (c.empty()) return false;  // the class is never closed
  *r = d.rune;
  *chunk = c;
  return true;
}

// Matches chunk against the start of s. The whole chunk is always parsed, so its syntax
// errors surface even after a mismatch. On a match, *rest is what s has left.
Result<bool> MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(static_cast<std::size_t>(d.size));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!ClassChar(&chunk, &lo)) return Fail(kBadPattern);
          char32_t hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            if (!ClassChar(&chunk, &hi)) return Fail(kBadPattern);
          }
          if (lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(static_cast<std::size_t>(DecodeRune(s).size));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(kBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  *rest = s;
  return true;
}

// Before a plain "no": the rest of the pattern must still be well-formed.
Result<bool> CheckRest(std::string_view pattern) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(&pattern);
    std::string_view rest;
    if (Result<bool> m = MatchChunk(c.text, "", &rest); !m.ok()) return m;
  }
  return false;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(&pattern);
    if (c.star && c.text.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    Result<bool> m = MatchChunk(c.text, name, &rest);
    if (!m.ok()) return m;
    // The last chunk must use up the name; otherwise the star may still find a later start.
    if (*m && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    bool found = false;
    if (c.star) {
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        m = MatchChunk(c.text, name.substr(i + 1), &rest);
        if (!m.ok()) return m;
        if (*m && (pattern.empty() ? rest.empty() : true)) {
          name = rest;
          found = true;
          break;
        }
      }
    }
    if (!found) return CheckRest(pattern);
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(const std::string& dir, std::string_view pattern) {
  if (Result<bool> m = Match(pattern, ""); !m.ok()) return Fail(m.error());
  std::vector<std::string> names;
  // Like a shell listing, an unreadable or missing directory matches nothing.
  Result<std::vector<std::string>> all = ReadDirNames(dir);
  if (!all.ok()) return names;
  for (std::string& name : *all) {
    if (Result<bool> m = Match(pattern, name); m.ok() && *m) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace platform
