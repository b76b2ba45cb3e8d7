// Serving files and directories: conditional requests, byte ranges, listings.
//
// Bodies go out with ResponseWriter::WriteFile, so a file is never read into memory; only the
// first 512 bytes may be read to guess a type the name does not give.

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor_reserve.h"
#include "platform/fd.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace platform::http {
namespace {

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".mp4", "video/mp4"},
      {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  for (const Entry& e : kTypes) {
    if (ext == e.ext) return e.type;
  }
  return "";
}

void LocalRedirect(ResponseWriter& w, const Request& r, std::string new_path) {
  if (!r.raw_query.empty()) new_path += "?" + r.raw_query;
  w.header().Set("Location", new_path);
  w.WriteHeader(301);
}

bool ContainsDotDot(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p = p.substr(slash + 1);
  return p.empty() ? "." : std::string(p);
}

// Players ask for one range, download tools for a handful.
constexpr std::size_t kMaxRanges = 100;

enum class Cond { kNone, kTrue, kFalse };

std::string_view TrimOWS(std::string_view s) { return internal::TrimOWS(s); }
// Reads one entity tag at the start of `s`; returns it (with W/ when weak) and the rest.
std::optional<std::string_view> ScanETag(std::string_view s, std::string_view* rest) {
  s = TrimOWS(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return std::nullopt;
  size_t close = s.find('"', start + 1);
  if (close == std::string_view::npos) return std::nullopt;
  *rest = s.substr(close + 1);
  return s.substr(0, close + 1);
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Walks an If-Match / If-None-Match list; `match` decides per tag.
template <class Match>
Cond EtagList(std::string_view list, Match match) {
  list = TrimOWS(list);
  if (list.empty()) return Cond::kNone;
  while (true) {
    list = TrimOWS(list);
    if (list.empty()) return Cond::kFalse;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return Cond::kTrue;
    std::string_view rest;
    std::optional<std::string_view> tag = ScanETag(list, &rest);
    if (!tag) return Cond::kFalse;
    if (match(*tag)) return Cond::kTrue;
    list = rest;
  }
}

Cond IfModifiedSince(const Request& r, std::int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || mtime <= 0) return Cond::kNone;
  std::optional<std::int64_t> t = internal::ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers the request's preconditions; returns true when that answer is final. Otherwise
// `*range` is the Range header still to honour.
bool CheckPreconditions(ResponseWriter& w, const Request& r, std::int64_t mtime,
                        std::string* range) {
  std::string etag = w.header().Get("Etag");
  Cond c =
      EtagList(r.header.Get("If-Match"), [&](std::string_view t) { return StrongMatch(t, etag); });
  if (c == Cond::kNone) {
    std::string ius = r.header.Get("If-Unmodified-Since");
    std::optional<std::int64_t> t = internal::ParseHTTPDate(ius);
    if (!ius.empty() && mtime > 0 && t) c = mtime <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  Cond none = EtagList(r.header.Get("If-None-Match"),
                       [&](std::string_view t) { return WeakMatch(t, etag); });
  // If-None-Match is true when no tag matched: invert the list walk's answer.
  if (none == Cond::kTrue) {
    if (r.method == "GET" || r.method == "HEAD") {
      WriteNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return true;
  }
  if (none == Cond::kNone && IfModifiedSince(r, mtime) == Cond::kFalse) {
    WriteNotModified(w);
    return true;
  }
  *range = r.header.Get("Range");
  std::string if_range = r.header.Get("If-Range");
  if (!range->empty() && !if_range.empty() && (r.method == "GET" || r.method == "HEAD")) {
    bool ok;
    std::string_view rest;
    if (ScanETag(if_range, &rest)) {
      ok = StrongMatch(TrimOWS(if_range), etag);
    } else {
      std::optional<std::int64_t> t = internal::ParseHTTPDate(if_range);
      ok = mtime > 0 && t && *t == mtime;
    }
    if (!ok) range->clear();
  }
  return false;
}

void SetLastModified(ResponseWriter& w, std::int64_t mtime) {
  if (mtime > 0) w.header().Set("Last-Modified", FormatHTTPDate(mtime));
}

void ServeContent(ResponseWriter& w, const Request& r, const std::string& name, std::int64_t mtime,
                  std::int64_t size, int fd) {
  SetLastModified(w, mtime);
  std::string range_header;
  if (CheckPreconditions(w, r, mtime, &range_header)) return;

  std::string ctype;
  if (!w.header().Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      char head[512];
      ssize_t n = ::pread(fd, head, sizeof head, 0);
      ctype = internal::SniffContentType(std::string_view(head, n > 0 ? n : 0));
    }
    w.header().Set("Content-Type", ctype);
  } else {
    ctype = w.header().Get("Content-Type");
  }

  std::vector<internal::ByteRange> ranges;
  switch (internal::ParseRange(range_header, size, &ranges)) {
    case internal::RangeError::kNone:
      break;
    case internal::RangeError::kNoOverlap:
      if (size == 0) {
        // Some clients send a Range with every request; an empty file is simply empty.
        ranges.clear();
        break;
      }
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    case internal::RangeError::kInvalid:
      Error(w, "invalid range", 416);
      return;
  }
  std::int64_t total = 0;
  for (const internal::ByteRange& ra : ranges) total += ra.length;
  // More than the whole file, or so many pieces that their part headers would outweigh the
  // data many times over: the Range is ignored and the file sent whole, as a client must
  // accept.
  if (total > size || ranges.size() > kMaxRanges) ranges.clear();

  int code = 200;
  std::int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges.size() == 1) {
    send_size = ranges[0].length;
    code = 206;
    w.header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = internal::RandomBoundary();
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      head += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      if (!ctype.empty()) head += "Content-Type: " + ctype + "\r\n";
      head += "\r\n";
      send_size += static_cast<std::int64_t>(head.size()) + ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    send_size += static_cast<std::int64_t>(boundary.size() + 8);  // "\r\n--" b "--\r\n"
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) {
    w.header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  if (ranges.size() <= 1) {
    std::int64_t start = ranges.empty() ? 0 : ranges[0].start;
    w.WriteFile(fd, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(send_size));
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (w.Write(part_heads[i])) return;
    if (w.WriteFile(fd, static_cast<std::uint64_t>(ranges[i].start),
                    static_cast<std::uint64_t>(ranges[i].length))) {
      return;
    }
  }
  w.Write("\r\n--" + boundary + "--\r\n");
}

void ErrorFromErrno(ResponseWriter& w, const Request& r, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    NotFound(w, r);
  } else if (err == EACCES || err == EPERM) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// A descriptor of the HTTP side, `fd` as an open(2) or dup returned it. One that lands in the
// reserve kept for the rest of the process moves below it, or is given back at once when
// nothing there is free: to this side, the limit has then been reached (errno EMFILE).
Fd ServingFd(int fd) { return Fd(platform::MoveOutOfReserve(fd)); }

Fd OpenToServe(const std::string& name) {
  return ServingFd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
}

void DirList(ResponseWriter& w, int fd) {
  // The listing's own copy of the descriptor, close-on-exec like every other, and closed here
  // when the listing cannot start.
  Fd copy = ServingFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  DIR* dir = copy.valid() ? ::fdopendir(copy.get()) : nullptr;
  if (dir == nullptr) {
    Error(w, "Error reading directory", 500);
    return;
  }
  (void)copy.release();  // closedir closes it
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    bool is_dir = e->d_type == DT_DIR ||
                  (e->d_type == DT_UNKNOWN && ::fstatat(dirfd(dir), e->d_name, &st, 0) == 0 &&
                   S_ISDIR(st.st_mode));
    names.push_back(is_dir ? n + "/" : n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : names) {
    // '?' and '#' would end the path part of the link; escape everything a path must.
    std::string href = internal::EscapePath(n);
    if (href.find(':') < href.find('/')) href = "./" + href;
    const std::string text = internal::EscapeHTML(n);
    out += "<a href=\"" + href + "\">" + text + "</a>\n";
  }
  out += "</pre>\n";
  w.Write(out);
}

}  // namespace

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

void NotFound(ResponseWriter& w, const Request&) { Error(w, "404 page not found", 404); }

void ServeFile(ResponseWriter& w, const Request& r, const std::string& name) {
  // Callers often build `name` from the request path; never let ".." walk out of a root.
  if (ContainsDotDot(r.path)) {
    Error(w, "invalid URL path", 400);
    return;
  }
  static constexpr std::string_view kIndex = "/index.html";
  if (r.path.size() >= kIndex.size() && r.path.ends_with(kIndex)) {
    LocalRedirect(w, r, "./");
    return;
  }
  // The system call would stop at a NUL and open some other file; no file has such a name.
  if (name.find('\0') != std::string::npos) {
    NotFound(w, r);
    return;
  }
  Fd fd = OpenToServe(name);
  if (fd.get() < 0) {
    ErrorFromErrno(w, r, errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    ErrorFromErrno(w, r, errno);
    return;
  }
  std::string served_name = name;
  std::optional<Fd> index;
  int serve_fd = fd.get();
  if (S_ISDIR(st.st_mode)) {
    if (r.path.empty() || r.path.back() != '/') {
      LocalRedirect(w, r, BaseName(r.path) + "/");
      return;
    }
    std::string index_name = name;
    while (!index_name.empty() && index_name.back() == '/') index_name.pop_back();
    index_name += "/index.html";
    index.emplace(OpenToServe(index_name));
    struct stat ist {};
    if (index->get() >= 0 && ::fstat(index->get(), &ist) == 0) {
      st = ist;
      serve_fd = index->get();
      served_name = index_name;
    }
  }
  if (S_ISDIR(st.st_mode)) {
    if (IfModifiedSince(r, st.st_mtim.tv_sec) == Cond::kFalse) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, st.st_mtim.tv_sec);
    DirList(w, serve_fd);
    return;
  }
  ServeContent(w, r, served_name, st.st_mtim.tv_sec, st.st_size, serve_fd);
}

}  // namespace platform::http
