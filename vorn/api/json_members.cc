#include "vorn/api/json_members.h"

#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace vorn::api::jsonbody {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string literal that opens at s[i] (one past its closing quote), or the end
// of `s` when it is not closed.
std::size_t ScanString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that begins at s[i]. Only the extent is found here; the reader checks
// the syntax. Nesting is counted, not recursed into, so no body can exhaust the stack.
std::size_t ScanValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return ScanString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = ScanString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' &&
         s[i] != ':' && s[i] != '[' && s[i] != '{' && s[i] != '"') {
    ++i;
  }
  return i;
}

const char* KindName(char first) {
  switch (first) {
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Whether `raw` is a string literal of printable ASCII without escapes, whose text is what
// stands between its quotes.
bool IsPlainString(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
    const char c = raw[i];
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Most member names and texts are plain and are taken as they stand, without a parse of
// their own.
std::string DecodeString(std::string_view raw) {
  if (IsPlainString(raw)) return std::string(raw.substr(1, raw.size() - 2));
  const platform::Result<nlohmann::json> v = platform::ReadJSON(raw);
  if (!v.ok() || !v->is_string()) return std::string(raw);
  return v->get<std::string>();
}

}  // namespace

JSONMembers VisitJSONMembers(std::string_view body,
                             const std::function<void(std::string, std::string_view)>& visit) {
  JSONMembers out;
  const std::size_t begin = SkipSpace(body, 0);
  if (begin == body.size()) {
    out.empty_body = true;
    return out;
  }
  const std::string_view value = body.substr(begin, ScanValue(body, begin) - begin);
  if (value.empty() || !nlohmann::json::accept(value.begin(), value.end())) {
    platform::Result<nlohmann::json> read = platform::ReadJSON(value);
    if (read.ok()) platform::Dismantle(*read);
    out.error = read.ok() ? "json: invalid value"  // accept and read disagree; not expected
                          : read.error();
    return out;
  }
  if (value.front() != '{') {
    out.error = std::string("json: cannot unmarshal ") + KindName(value.front()) +
                " into an object of arguments";
    return out;
  }
  // The value is a well-formed object, so the walk below needs no checks of its own.
  std::size_t i = SkipSpace(value, 1);
  while (i < value.size() && value[i] != '}') {
    const std::size_t key_end = ScanString(value, i);
    std::string name = DecodeString(value.substr(i, key_end - i));
    i = SkipSpace(value, key_end);
    i = SkipSpace(value, i + 1);  // past ':'
    const std::size_t value_end = ScanValue(value, i);
    visit(std::move(name), value.substr(i, value_end - i));
    i = SkipSpace(value, value_end);
    if (i < value.size() && value[i] == ',') i = SkipSpace(value, i + 1);
  }
  return out;
}

JSONMembers ReadJSONMembers(std::string_view body) {
  std::vector<std::pair<std::string, std::string_view>> members;
  JSONMembers out = VisitJSONMembers(body, [&](std::string name, std::string_view raw) {
    members.emplace_back(std::move(name), raw);
  });
  out.members = std::move(members);
  return out;
}

std::vector<std::string> MemberTexts(std::string_view raw) {
  if (raw.empty()) return {std::string()};
  if (raw.front() == '"') return {DecodeString(raw)};
  if (raw == "null") return {std::string()};
  if (raw.front() == '[') {
    platform::Result<nlohmann::json> read = platform::ReadJSON(raw);
    if (read.ok()) {
      // The list read goes without allocating, whichever way this ends (see platform::Dismantle).
      const platform::DismantleOnExit teardown(*read);
      if (read->is_array()) {
        std::vector<std::string> texts;
        texts.reserve(read->size());
        bool all_texts = true;
        for (const nlohmann::json& e : *read) {
          if (e.is_string()) {
            texts.push_back(e.get<std::string>());
          } else if (e.is_null()) {
            texts.emplace_back();
          } else {
            all_texts = false;
            break;
          }
        }
        if (all_texts) return texts;
      }
    }
  }
  return {std::string(raw)};
}

}  // namespace vorn::api::jsonbody
