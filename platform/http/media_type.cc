// Media types (RFC 2045 tokens and quoted strings), as Go's mime package reads them.

#include <string>
#include <string_view>

#include "platform/http/form.h"

namespace platform::http {
namespace {

bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char c) {
  return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F &&
         !IsTSpecial(c);
}

// ASCII white space only: the header is bytes, and Unicode spaces are not separators here.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view ConsumeToken(std::string_view v, std::string_view* rest) {
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  *rest = v.substr(i);
  return v.substr(0, i);
}

// A token or a quoted string. An unterminated quote, or a line break inside one, gives no
// value and leaves `rest` at `v`.
bool ConsumeValue(std::string_view v, std::string* value, std::string_view* rest) {
  if (v.empty()) return false;
  if (v[0] != '"') {
    const std::string_view tok = ConsumeToken(v, rest);
    value->assign(tok);
    return !tok.empty();
  }
  value->clear();
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      *rest = v.substr(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      *value += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    *value += c;
  }
  return false;
}

// One "; name=value"; false when `v` does not start with a well-formed one.
bool ConsumeParam(std::string_view v, std::string* name, std::string* value,
                  std::string_view* rest) {
  std::string_view r = TrimLeft(v);
  if (r.empty() || r[0] != ';') return false;
  r = TrimLeft(r.substr(1));
  const std::string_view key = ConsumeToken(r, &r);
  if (key.empty()) return false;
  r = TrimLeft(r);
  if (r.empty() || r[0] != '=') return false;
  r = TrimLeft(r.substr(1));
  std::string_view after;
  if (!ConsumeValue(r, value, &after)) return false;  // "" is a value, an empty token not
  *name = Lower(key);
  *rest = after;
  return true;
}

std::string CheckType(std::string_view s) {
  std::string_view rest;
  if (ConsumeToken(s, &rest).empty()) return "mime: no media type";
  if (rest.empty()) return {};
  if (rest[0] != '/') return "mime: expected slash after first token";
  if (ConsumeToken(rest.substr(1), &rest).empty()) return "mime: expected token after slash";
  if (!rest.empty()) return "mime: unexpected content after media subtype";
  return {};
}

}  // namespace

const std::string* MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

Result<MediaType> ParseMediaType(std::string_view v) {
  const std::size_t semi = v.find(';');
  const std::string_view base = v.substr(0, semi);
  MediaType mt;
  mt.type = Lower(Trim(base));
  if (auto e = CheckType(mt.type); !e.empty()) return Fail(std::move(e));
  v.remove_prefix(base.size());
  std::string name, value;
  while (!v.empty()) {
    v = TrimLeft(v);
    if (v.empty()) break;
    std::string_view rest;
    if (!ConsumeParam(v, &name, &value, &rest)) {
      if (Trim(v) == ";") break;  // a trailing semicolon is tolerated
      return Fail("mime: invalid media parameter");
    }
    if (const std::string* old = mt.Param(name)) {
      // Repeats are tolerated only when they agree.
      if (*old != value) return Fail("mime: duplicate parameter name");
    } else {
      mt.params.emplace_back(std::move(name), std::move(value));
    }
    v = rest;
  }
  return mt;
}

}  // namespace platform::http
