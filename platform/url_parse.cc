// The decoding half of url.h: percent-decoding, query strings and URL parsing.

#include <string>
#include <string_view>

#include "platform/strconv.h"
#include "platform/url.h"

namespace platform {
namespace {

// Which component is being decoded; the rules differ for hosts, zones and "+".
enum class Mode { kQueryComponent, kPath, kHost, kZone, kUserPassword, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check IsHex first, so a character that is neither a digit nor a lower-case hex letter is
// an upper-case A to F.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host may carry literally (sub-delims, ":" and the IPv6 brackets, plus "<>\""
// which Go tolerates for compatibility).
bool HostCharOK(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// s is the escape as written, three bytes or fewer when the input ends early.
std::string EscapeError(std::string_view s) { return "invalid URL escape " + Quote(s); }

// Validates first, so a failing input costs no output allocation; then decodes into `out`.
std::string Unescape(std::string_view s, Mode mode, std::string* out) {
  // The first pass only validates and counts escapes and query "+" signs; the second pass runs
  // only when something must be translated.
  std::size_t escapes = 0;
  bool plus = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++escapes;
      // A "%" needs two more bytes: in "a%4" the check fails and the error quotes "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      const std::string_view esc = s.substr(i, 3);
      // In a host only non-ASCII bytes may be escaped (and %25, the zone introducer).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return EscapeError(esc);
      if (mode == Mode::kZone) {
        // Inside a zone the decoded byte is checked instead: a host character or a space may be
        // escaped, so "%20" passes while "%00" fails.
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && !HostCharOK(v)) return EscapeError(esc);
      }
      i += 3;
      continue;
    }
    if (c == '+') {
      // "+" only needs translating in query components, where it becomes a space; elsewhere it
      // stays literal.
      plus = plus || mode == Mode::kQueryComponent;
    } else if ((mode == Mode::kHost || mode == Mode::kZone) &&
               static_cast<unsigned char>(c) < 0x80 && !HostCharOK(c)) {
      return "invalid character " + Quote(s.substr(i, 1)) + " in host name";
    }
    ++i;
  }
  // With nothing to translate, the input is copied unchanged.
  if (escapes == 0 && !plus) {
    out->assign(s);
    return {};
  }
  out->clear();
  // Each escape turns three bytes into one, so the reservation is exact: "a%20b" reserves 5 - 2 =
  // 3.
  out->reserve(s.size() - 2 * escapes);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The first pass already proved that two hex digits follow every "%".
      out->push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return {};
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  // Port text, when present, starts at the colon; a bare ":" is accepted as an empty port.
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string InvalidPort(std::string_view port) {
  return "invalid port " + Quote(port) + " after host";
}

std::string ParseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    // The last "]" closes the literal, and whatever follows it must be an optional port, as in
    // "[::1]:80".
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return InvalidPort(colon_port);
    // A zone ("%25" inside the brackets) may escape almost anything; the rest may not.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The address before the zone, the zone itself and the tail from "]" on are decoded
      // separately and concatenated into out, so only the zone gets the looser rules.
      std::string part;
      if (auto e = Unescape(host.substr(0, zone), Mode::kHost, out); !e.empty()) return e;
      if (auto e = Unescape(host.substr(zone, close - zone), Mode::kZone, &part); !e.empty()) {
        return e;
      }
      *out += part;
      if (auto e = Unescape(host.substr(close), Mode::kHost, &part); !e.empty()) return e;
      *out += part;
      return {};
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return InvalidPort(colon_port);
  }
  // Bracketed hosts without a zone and plain hosts are decoded whole under host rules.
  return Unescape(host, Mode::kHost, out);
}

bool ValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string ParseAuthority(std::string_view authority, URL* u) {
  // The last "@" ends the userinfo, so "a@b@host" takes "a@b" as userinfo, which passes because
  // "@" is in the allowed set.
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host is parsed before the userinfo, so a bad host is reported even when the userinfo is
  // also bad.
  if (auto e = ParseHost(host, &u->host); !e.empty()) return e;
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return "net/url: invalid userinfo";
  u->has_user = true;
  // The first colon splits name from password, so the password may hold further colons; with no
  // colon the whole userinfo is the name.
  const std::size_t colon = userinfo.find(':');
  if (auto e = Unescape(userinfo.substr(0, colon), Mode::kUserPassword, &u->username); !e.empty()) {
    return e;
  }
  if (colon != std::string_view::npos) {
    u->has_password = true;
    return Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, &u->password);
  }
  return {};
}

// Splits off a leading scheme; an error only for a ":" in first position.
std::string GetScheme(std::string_view raw, std::string_view* scheme, std::string_view* rest) {
  *scheme = {};
  *rest = raw;
  // The loop stops at the first character that cannot continue a scheme: a ":" after at least one
  // character ends the scheme, and any other stop leaves no scheme and rest as the whole input.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

std::string Parse(std::string_view raw, URL* u) {
  for (const char c : raw) {
    // Any byte below the space, or DEL, rejects the whole URL before parsing.
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) {
      return "net/url: invalid control character in URL";
    }
  }
  // The request target "*" is kept as the path with no further parsing.
  if (raw == "*") {
    u->path = "*";
    return {};
  }
  std::string_view scheme, rest;
  if (auto e = GetScheme(raw, &scheme, &rest); !e.empty()) return e;
  u->scheme.assign(scheme);
  // Only ASCII letters are lowered, by adding 32.
  for (char& c : u->scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u->raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!u->scheme.empty()) {
      u->opaque.assign(rest);  // rootless paths after a scheme are opaque
      return {};
    }
    // "cache_object:foo/bar" would otherwise pass as a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return "first path segment in URL cannot contain colon";
    }
  }
  // An authority follows "//"; without a scheme, input starting "///" stays a path instead.
  if (rest.substr(0, 2) == "//" && (!u->scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    // The authority ends at the first "/", which starts the path; without one the path is empty.
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto e = ParseAuthority(authority, u); !e.empty()) return e;
  }
  // The path is decoded with path rules, so "+" stays "+".
  return Unescape(rest, Mode::kPath, &u->path);
}

std::string UrlError(std::string_view url, std::string_view reason) {
  std::string out = "parse ";
  AppendQuote(out, url);
  out += ": ";
  out.append(reason);
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  if (std::string e = Unescape(s, Mode::kQueryComponent, &out); !e.empty()) return Fail(e);
  return out;
}

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  if (std::string e = Unescape(s, Mode::kPath, &out); !e.empty()) return Fail(e);
  return out;
}

std::string VisitQuery(std::string_view raw,
                       const std::function<void(std::string, std::string)>& visit) {
  std::string error;
  bool semicolon = false;
  std::string name, value;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // A trailing "&" leaves raw empty and ends the loop; "a&&b" yields an empty piece that is
    // skipped below.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // The semicolon test runs before the empty-piece skip and drops the whole piece, even one
    // whose other text would decode.
    if (piece.find(';') != std::string_view::npos) {
      // Once seen, this error wins over any escape error, before or after.
      if (!semicolon) error = "invalid semicolon separator in query";
      semicolon = true;
      continue;
    }
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // name and value are reused on every pass; Unescape assigns or clears them before writing, so
    // what the previous move into visit left behind does not matter.
    std::string err = Unescape(raw_name, Mode::kQueryComponent, &name);
    // The value is decoded only when the name succeeded, so a piece with two bad escapes reports
    // the name's.
    if (err.empty()) err = Unescape(raw_value, Mode::kQueryComponent, &value);
    if (!err.empty()) {
      // Only the first escape error is kept; a semicolon seen later still replaces it.
      if (error.empty()) error = std::move(err);
      continue;
    }
    visit(std::move(name), std::move(value));
  }
  return error;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery q;
  // The lambda appends each pair as VisitQuery delivers it, preserving their order of appearance.
  q.error = VisitQuery(raw, [&q](std::string name, std::string value) {
    q.pairs.emplace_back(std::move(name), std::move(value));
  });
  return q;
}

SplitTarget SplitRequestTarget(std::string_view target) {
  // Only the first "?" splits: "/a?b?c" gives path "/a" and query "b?c".
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}, false};
  return {target.substr(0, q), target.substr(q + 1), true};
}

Result<URL> ParseURL(std::string_view raw) {
  URL url;
  // Parse sees only the text before the first "#", and its errors quote that part, while a
  // fragment error quotes the whole input.
  const std::size_t hash = raw.find('#');
  const std::string_view before = raw.substr(0, hash);
  if (auto e = Parse(before, &url); !e.empty()) return Fail(UrlError(before, e));
  if (hash != std::string_view::npos) {
    if (auto e = Unescape(raw.substr(hash + 1), Mode::kFragment, &url.fragment); !e.empty()) {
      return Fail(UrlError(raw, e));
    }
  }
  return url;
}

}  // namespace platform
