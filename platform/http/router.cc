// Pattern registration and matching.
//
// Patterns are kept in a flat list: a service registers a handful, so a linear scan that
// picks the most specific match is both simple and fast enough. Registration refuses any
// pair of patterns that could match the same path without one being strictly more specific,
// which is what makes "the most specific match" well defined.

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace platform::http {
namespace {

// A literal matches one segment exactly, a wildcard any single non-empty segment, and kMulti,
// produced only by a trailing slash, matches the rest of the path from there, an empty last
// segment included.
enum class Kind { kLiteral, kWild, kMulti };

struct Segment {
  Kind kind;
  std::string text;  // the literal, or the wildcard's name
};

// How the path sets of two patterns relate.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

// General and specific swap when the operands swap; the other relations are symmetric.
Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Folds one more segment's relation into that of the segments so far. Opposite directions make an
// overlap: "/a/{x}/b" against "/a/c/{y}" steps through equivalent, more general, more specific,
// giving kOverlaps. One disjoint segment makes the whole disjoint.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    default:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
}

Rel CompareSegments(const Segment& a, const Segment& b) {
  if (a.kind == Kind::kMulti && b.kind == Kind::kMulti) return Rel::kEquivalent;
  if (a.kind == Kind::kMulti) return Rel::kMoreGeneral;
  if (b.kind == Kind::kMulti) return Rel::kMoreSpecific;
  if (a.kind == Kind::kWild && b.kind == Kind::kWild) return Rel::kEquivalent;
  // A wildcard takes one non-empty segment; an empty literal is a trailing slash.
  if (a.kind == Kind::kWild) return b.text.empty() ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.kind == Kind::kWild) return a.text.empty() ? Rel::kDisjoint : Rel::kMoreSpecific;
  return a.text == b.text ? Rel::kEquivalent : Rel::kDisjoint;
}

struct Pattern {
  std::string text;
  std::vector<Segment> segs;
  std::shared_ptr<Handler> handler;

  bool Multi() const { return !segs.empty() && segs.back().kind == Kind::kMulti; }

  Rel Compare(const Pattern& o) const {
    // Without a subtree segment a pattern matches only paths of its own length, so unequal lengths
    // share no path.
    if (segs.size() != o.segs.size() && !Multi() && !o.Multi()) return Rel::kDisjoint;
    Rel rel = Rel::kEquivalent;
    size_t i = 0;
    for (; i < segs.size() && i < o.segs.size(); ++i) {
      rel = Combine(rel, CompareSegments(segs[i], o.segs[i]));
      if (rel == Rel::kDisjoint) return rel;
    }
    if (i == segs.size() && i == o.segs.size()) return rel;
    // A shorter subtree pattern covers the longer one's extra segments: "/" against "/vod/" is
    // more general at the first segment, and stays so here.
    if (segs.size() < o.segs.size() && Multi()) return Combine(rel, Rel::kMoreGeneral);
    if (o.segs.size() < segs.size() && o.Multi()) return Combine(rel, Rel::kMoreSpecific);
    return Rel::kDisjoint;
  }

  // Matches the segments of a clean path; fills `values` with the wildcards' values.
  bool Match(const std::vector<std::string_view>& path,
             std::vector<std::pair<std::string, std::string>>* values) const {
    // Best passes one vector to every pattern, so a match must not inherit values pushed by an
    // earlier pattern.
    values->clear();
    for (size_t i = 0; i < segs.size(); ++i) {
      const Segment& s = segs[i];
      // The path must reach this position: "/vod/" takes "/vod/" (segments vod and empty) but not
      // "/vod".
      if (s.kind == Kind::kMulti) return i < path.size();  // needs the trailing slash at least
      if (i >= path.size()) return false;
      if (s.kind == Kind::kWild) {
        if (path[i].empty()) return false;
        values->emplace_back(s.text, std::string(path[i]));
      } else if (s.text != path[i]) {
        return false;
      }
    }
    return path.size() == segs.size();
  }
};

// Letters, digits and underscores, not starting with a digit; the empty name is what rejects "{}"
// and braces that do not enclose the whole segment.
bool ValidName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Splits after the leading slash, keeping empty segments: "/a/b/" gives a, b and an empty last
// segment, "/" gives one empty segment, and a path not starting with '/' gives none.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  size_t i = 1;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

Pattern ParsePattern(std::string_view text) {
  if (text.empty() || text[0] != '/') {
    throw std::invalid_argument("http: pattern \"" + std::string(text) +
                                "\" does not begin with \"/\"");
  }
  Pattern p;
  p.text = std::string(text);
  std::vector<std::string_view> parts = SplitPath(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // Only a trailing empty part becomes a subtree, so "/" is a single subtree segment matching
    // every path; empty parts in the middle stay empty literals.
    if (i + 1 == parts.size() && part.empty()) {
      p.segs.push_back({Kind::kMulti, ""});
      break;
    }
    bool braces = part.find_first_of("{}") != std::string_view::npos;
    if (!braces) {
      p.segs.push_back({Kind::kLiteral, std::string(part)});
      continue;
    }
    // Any brace makes the part a wildcard, which must be exactly {name}; otherwise name stays
    // empty and fails validation.
    std::string_view name = part.size() >= 2 && part.front() == '{' && part.back() == '}'
                                ? part.substr(1, part.size() - 2)
                                : std::string_view();
    if (!ValidName(name)) {
      throw std::invalid_argument("http: bad wildcard segment \"" + std::string(part) +
                                  "\" in pattern \"" + p.text + "\"");
    }
    // Each name becomes one entry of the values handed to the handler, so it must be unique within
    // the pattern.
    for (const Segment& s : p.segs) {
      if (s.kind == Kind::kWild && s.text == name) {
        throw std::invalid_argument("http: duplicate wildcard name \"" + std::string(name) +
                                    "\" in pattern \"" + p.text + "\"");
      }
    }
    p.segs.push_back({Kind::kWild, std::string(name)});
  }
  return p;
}

}  // namespace

// Handle takes mu exclusively and ServeHTTP shared, so requests match in parallel with each other
// but not with registration.
struct Router::Impl {
  std::shared_mutex mu;
  std::vector<Pattern> patterns;  // guarded by mu

  // The most specific pattern matching `path`, or nullptr. Caller holds mu.
  const Pattern* Best(const std::vector<std::string_view>& segs,
                      std::vector<std::pair<std::string, std::string>>* values) const {
    // With equivalent and overlapping pairs refused at registration, a later match replaces the
    // current one only when strictly more specific, e.g. "/x/z/y" over "/x/{name}/y" for the path
    // /x/z/y.
    const Pattern* best = nullptr;
    std::vector<std::pair<std::string, std::string>> v;
    for (const Pattern& p : patterns) {
      if (!p.Match(segs, &v)) continue;
      if (best == nullptr || p.Compare(*best) == Rel::kMoreSpecific) {
        best = &p;
        *values = v;
      }
    }
    return best;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// Parsing happens before locking, so a malformed pattern throws without touching the list. The
// same paths under other wildcard names ("/a/{x}" and "/a/{y}") compare equivalent and are refused
// like a repeat, as are overlaps.
void Router::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  if (handler == nullptr) {
    throw std::invalid_argument("http: nil handler for pattern \"" + std::string(pattern) + "\"");
  }
  Pattern p = ParsePattern(pattern);
  p.handler = std::move(handler);
  std::unique_lock lock(impl_->mu);
  for (const Pattern& q : impl_->patterns) {
    Rel rel = p.Compare(q);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      std::string why =
          q.text == p.text ? "is already registered" : "conflicts with \"" + q.text + "\"";
      throw std::invalid_argument("http: pattern \"" + p.text + "\" " + why);
    }
  }
  impl_->patterns.push_back(std::move(p));
}

void Router::HandleFunc(std::string_view pattern, HandlerFunc f) {
  Handle(pattern, MakeHandler(std::move(f)));
}

// Handler and values are copied out under the shared lock, so the handler runs unlocked while its
// shared_ptr keeps it alive. A slash redirect takes precedence over one to the cleaned path; both
// keep the query.
void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  std::string clean = internal::CleanPath(r.path);
  std::vector<std::string_view> segs = SplitPath(clean);
  std::shared_ptr<Handler> handler;
  std::vector<std::pair<std::string, std::string>> values;
  std::string redirect;
  {
    std::shared_lock lock(impl_->mu);
    const Pattern* best = impl_->Best(segs, &values);
    if (best != nullptr) handler = best->handler;
    // "/vod" when only the subtree "/vod/" takes it: send the client to the subtree's root.
    bool exact = best != nullptr &&
                 (!best->Multi() || (best->segs.size() == segs.size() && segs.back().empty()));
    if (!exact && clean.back() != '/') {
      std::string slashed = clean + "/";
      std::vector<std::string_view> slashed_segs = SplitPath(slashed);
      std::vector<std::pair<std::string, std::string>> unused;
      const Pattern* b2 = impl_->Best(slashed_segs, &unused);
      if (b2 != nullptr && b2->Multi() && b2->segs.size() == slashed_segs.size()) {
        redirect = slashed;
      }
    }
  }
  if (redirect.empty() && clean != r.path) redirect = clean;
  if (!redirect.empty()) {
    std::string url = internal::EscapePath(redirect);
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    internal::Redirect(w, r, url, 301);
    return;
  }
  if (handler == nullptr) {
    NotFound(w, r);
    return;
  }
  r.path_values = std::move(values);
  handler->ServeHTTP(w, r);
}

Router& DefaultRouter() {
  static Router* router = new Router();
  return *router;
}

namespace internal {

// Location is always set. Only when the caller set no Content-Type are the HTML type (GET and
// HEAD) and the link body (GET alone) added, the URL HTML-escaped inside it.
void Redirect(ResponseWriter& w, const Request& r, const std::string& url, int code) {
  Header& h = w.header();
  bool had_type = h.Has("Content-Type");
  h.Set("Location", url);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    const std::string escaped = internal::EscapeHTML(url);
    w.Write("<a href=\"" + escaped + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

}  // namespace internal
}  // namespace platform::http
