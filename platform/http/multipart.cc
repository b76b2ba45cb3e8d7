// multipart/form-data bodies (RFC 7578 over RFC 2046), parsed in place: part bodies are views
// into the request body, so a form costs its headers and a few words per part.

#include <string>
#include <string_view>

#include "platform/http/form.h"

namespace platform::http {
namespace {

constexpr std::size_t kPartOverhead = 400;


bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

// The next line of `s` from `*pos`, without its line end; false at the end of the input.
bool NextLine(std::string_view s, std::size_t* pos, std::string_view* line) {
  if (*pos >= s.size()) return false;
  const std::size_t nl = s.find('\n', *pos);
  const std::size_t end = nl == std::string_view::npos ? s.size() : nl;
  *line = s.substr(*pos, end - *pos);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  *pos = nl == std::string_view::npos ? s.size() : nl + 1;
  return nl != std::string_view::npos;
}

// "--boundary" with optional trailing blanks (a delimiter) or "--boundary--" (the close).
enum class Delim { kNone, kNext, kFinal };

Delim DelimiterLine(std::string_view line, std::string_view dash_boundary) {
  if (line.substr(0, dash_boundary.size()) != dash_boundary) return Delim::kNone;
  std::string_view rest = line.substr(dash_boundary.size());
  if (rest.substr(0, 2) == "--") return Delim::kFinal;
  while (!rest.empty() && IsLWSP(rest.front())) rest.remove_prefix(1);
  return rest.empty() ? Delim::kNext : Delim::kNone;
}

std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsLWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsLWSP(s.back())) s.remove_suffix(1);
  return s;
}

// Reads header lines up to the blank line; continuation lines join the previous value.
std::string ReadHeader(std::string_view body, std::size_t* pos, FormPart* part, std::size_t* cost) {
  std::string_view line;
  while (true) {
    const std::size_t start = *pos;
    if (!NextLine(body, pos, &line)) return "multipart: NextPart: unexpected EOF";
    *cost += *pos - start;
    if (line.empty()) return {};
    if (IsLWSP(line.front())) {
      if (part->header.empty()) {
        return "multipart: NextPart: malformed MIME header initial line: " + std::string(line);
      }
      auto& value = part->header.back().second;
      value += ' ';
      value.append(TrimBlanks(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view key = colon == std::string_view::npos ? line : line.substr(0, colon);
    bool valid = colon != std::string_view::npos && !key.empty();
    for (const char c : key) valid = valid && IsTokenChar(c);
    if (!valid) return "multipart: NextPart: malformed MIME header line: " + std::string(line);
    part->header.emplace_back(CanonicalKey(key), std::string(TrimBlanks(line.substr(colon + 1))));
  }
}

// Finds the end of the part body starting at `pos`: the next line break followed by a
// delimiter line. Sets `*next` to the start of the following part and `*final`.
bool FindBodyEnd(std::string_view body, std::size_t pos, std::string_view dash_boundary,
                 std::size_t* end, std::size_t* next, bool* final) {
  std::size_t search = pos;
  while (true) {
    const std::size_t hit = body.find(dash_boundary, search);
    if (hit == std::string_view::npos) return false;
    search = hit + 1;
    // The delimiter must start a line: "\r\n" before it, or a bare "\n".
    std::size_t body_end;
    if (hit >= pos + 2 && body[hit - 2] == '\r' && body[hit - 1] == '\n') {
      body_end = hit - 2;
    } else if (hit >= pos + 1 && body[hit - 1] == '\n') {
      body_end = hit - 1;
    } else {
      continue;
    }
    std::size_t line_pos = hit;
    std::string_view line;
    const bool had_newline = NextLine(body, &line_pos, &line);
    const Delim d = DelimiterLine(line, dash_boundary);
    if (d == Delim::kNone) continue;
    if (d == Delim::kNext && !had_newline) return false;  // a delimiter must end its line
    *end = body_end;
    *next = line_pos;
    *final = d == Delim::kFinal;
    return true;
  }
}

// Content-Disposition: form-data; name="..."; filename="..."
void ReadDisposition(FormPart* part) {
  for (const auto& [key, value] : part->header) {
    if (key != "Content-Disposition") continue;
    const auto mt = ParseMediaType(value);
    if (!mt.ok() || mt->type != "form-data") return;
    if (const std::string* name = mt->Param("name")) part->name = *name;
    if (const std::string* file = mt->Param("filename"); file && !file->empty()) {
      // Only the base name: a client's directories mean nothing here and must not leak
      // into paths.
      std::string_view base = *file;
      while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
      const std::size_t slash = base.find_last_of("/\\");
      if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
      part->filename = base.empty() || base == "." || base == ".." ? "_" : std::string(base);
      part->is_file = true;
    }
    return;
  }
}

}  // namespace

std::vector<std::string_view> MultipartForm::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const FormPart& p : parts) {
    if (!p.is_file && p.name == name) out.push_back(p.body);
  }
  return out;
}

Result<MultipartForm> ParseMultipartForm(std::string_view body, std::string_view boundary,
                                              std::size_t max_memory) {
  if (boundary.empty()) return Fail("multipart: empty boundary");
  std::string dash_boundary = "--";
  dash_boundary.append(boundary);

  // Skip the preamble up to the first delimiter line.
  std::size_t pos = 0;
  std::string_view line;
  MultipartForm form;
  while (true) {
    if (pos >= body.size()) return Fail("multipart: NextPart: EOF");
    const bool had_newline = NextLine(body, &pos, &line);
    const Delim d = DelimiterLine(line, dash_boundary);
    if (d == Delim::kFinal) return form;
    if (!had_newline) return Fail("multipart: NextPart: EOF");
    if (d == Delim::kNext) break;
  }

  std::size_t cost = 0;
  while (true) {
    FormPart part;
    cost += kPartOverhead;
    if (auto e = ReadHeader(body, &pos, &part, &cost); !e.empty()) return Fail(std::move(e));
    std::size_t end, next;
    bool final;
    if (!FindBodyEnd(body, pos, dash_boundary, &end, &next, &final)) {
      return Fail("multipart: unexpected EOF in part body");
    }
    part.body = body.substr(pos, end - pos);
    cost += part.body.size();
    if (cost > max_memory) return Fail("multipart: message too large");
    ReadDisposition(&part);
    // Parts without a form-data name carry nothing a form can address.
    if (!part.name.empty()) form.parts.push_back(std::move(part));
    pos = next;
    if (final) return form;
  }
}

Result<MultipartForm> ParseMultipartRequest(std::string_view content_type,
                                                 std::string_view body, std::size_t max_memory) {
  const auto mt = ParseMediaType(content_type);
  if (!mt.ok() || mt->type != "multipart/form-data") {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  const std::string* boundary = mt->Param("boundary");
  if (boundary == nullptr || boundary->empty()) {
    return Fail("no multipart boundary param in Content-Type");
  }
  return ParseMultipartForm(body, *boundary, max_memory);
}

}  // namespace platform::http
