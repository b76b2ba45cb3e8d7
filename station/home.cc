/*
 * Serves the two browser file routes: the VOD action maps a "/vod/" path to a file under
 * cfg.Pipe.WorkDir and hands it to ServeFile, and the player action looks every other path up in
 * the embedded player files. Both actions write the 404 themselves and print one note per request.
 * FileSet::Open and UnsafeName both walk a name with AnyElement, but they refuse different names:
 * Open also refuses empty and "." elements, while UnsafeName refuses only ".." and NUL.
 */
#include "station/home.h"

#include <string>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/http/http.h"
#include "platform/io.h"
#include "platform/path.h"
#include "station/config.h"
#include "vorn/api/api.h"
#include "vorn/handler/handler.h"
#include "vorn/register.h"

namespace station {

const FileSet playerFiles(player::Files());

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Whether any "/"-separated element of name is `bad`.
template <class Pred>
bool AnyElement(std::string_view name, Pred bad) {
  // Every element is tested, empty ones included: "a//b" gives "a", "" and "b"; a leading "/"
  // gives an empty first element; a trailing "/" gives an empty last one; and "" is one empty
  // element.
  for (;;) {
    const std::size_t slash = name.find('/');
    if (bad(name.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    name.remove_prefix(slash + 1);
  }
}

bool HasNul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

void Note(const std::string& line) { platform::Stdout().Write(line); }

std::string_view VodContentType(std::string_view name) {
  // Any name not ending in ".ts" is sent as a playlist, and that includes the default
  // "stream.m3u8".
  return name.ends_with(".ts") ? "video/MP2T" : "application/vnd.apple.mpegurl";
}

std::string_view PlayerContentType(std::string_view name) {
  if (name.ends_with(".js")) return "application/javascript";
  if (name.ends_with(".css")) return "text/css";
  return "text/html";
}

// GET "/vod/...": a file of the VOD directory, as the HLS encoder left it.
vorn::ActionResult serveVodFile(vorn::arg::Args&, ResponseWriter& w, Request& r) {
  std::string_view name = r.path;
  // A path without the prefix is used whole; "/vod/" alone becomes the default playlist on the
  // next line.
  if (name.starts_with("/vod/")) name.remove_prefix(5);
  if (name.empty()) name = "stream.m3u8";
  const std::string& dir = cfg.Pipe.WorkDir;
  // Checked before the join so that a ".." element cannot step out of WorkDir.
  if (UnsafeName(name)) {
    Note(platform::Sprintf("VOD file not found: %s\n", dir + "/" + std::string(name)));
    platform::http::NotFound(w, r);
    return nullptr;
  }
  const std::string file = platform::JoinPath(dir, name);
  // Only a not-exist error ends here with 404; any other Stat failure goes on to ServeFile.
  if (platform::Result<platform::FileInfo> st = platform::Stat(file);
      !st.ok() && platform::IsNotExist(st.error())) {
    Note(platform::Sprintf("VOD file not found: %s\n", file));
    platform::http::NotFound(w, r);
    return nullptr;
  }
  w.header().Set("Content-Type", VodContentType(name));
  platform::http::ServeFile(w, r, file);
  Note(platform::Sprintf("Served VOD file: %s\n", file));
  return nullptr;
}

// Every other path: a player file, "/" being the page.
vorn::ActionResult servePlayerFile(vorn::arg::Args&, ResponseWriter& w, Request& r) {
  // For "/hls.css" the name is "player/hls.css"; a path ending in "/" leaves a trailing "/", which
  // Open refuses as invalid.
  const std::string name = r.path == "/" ? "player/index.html" : "player" + r.path;
  // The set refuses NUL bytes and ".." elements itself.
  platform::Result<std::string_view> file = playerFiles.Open(name);
  if (!file.ok()) {
    Note(platform::Sprintf("Error opening embedded file %s: %v\n", name, file.error()));
    platform::http::NotFound(w, r);
    return nullptr;
  }
  w.header().Set("Content-Type", PlayerContentType(name));
  (void)w.Write(*file);  // the viewer may have gone: nothing to report
  return nullptr;
}

}  // namespace

platform::Result<std::string_view> FileSet::Open(std::string_view name) const {
  // The check runs before the lookup, so a malformed name such as "player/./a.js" fails as
  // "invalid argument", never as "does not exist".
  const bool valid = !name.empty() && !HasNul(name) && !AnyElement(name, [](std::string_view e) {
    return e.empty() || e == "." || e == "..";
  });
  if (!valid) return platform::Fail("open " + std::string(name) + ": invalid argument");
  for (const player::File& f : files_) {
    if (f.name == name) return f.data;
  }
  return platform::Fail("open " + std::string(name) + ": file does not exist");
}

bool UnsafeName(std::string_view name) {
  // Looser than Open: empty and "." elements pass, and only whole ".." elements count, so "..ts"
  // and "a..b" are accepted.
  return HasNul(name) || AnyElement(name, [](std::string_view e) { return e == ".."; });
}

void RegisterHomeRoutes() {
  vorn::Register(
      vorn::api::New("/")->WithHandlers(vorn::handler::GET().WithActions(servePlayerFile)));
  vorn::Register(vorn::api::New("/vod/")->WithHandlers(
      vorn::handler::GET().WithHelp("获取M3U8和视频切片").WithActions(serveVodFile)));
}

}  // namespace station
