#ifndef STATION_HOME_H_
#define STATION_HOME_H_

// The two file routes a browser uses to watch the pipeline's output: the VOD file route under
// "/vod/" serves the HLS playlist and segments from the VOD directory, and the player route
// serves the player files compiled into the executable for every other path ("/" gives the
// player page). Both actions write their answer themselves, print a short note to standard
// output, and run on the HTTP threads concurrently; they share nothing but read-only data.

#include <span>
#include <string_view>

#include "platform/result.h"
#include "player/files.h"

namespace station {

// A read-only set of files under one directory, such as "player/". Immutable; thread-safe.
class FileSet {
 public:
  explicit FileSet(std::span<const player::File> files) : files_(files) {}

  // The bytes of the file `name`. Fails with "open <name>: invalid argument" for a name the set
  // does not take (empty; a leading or trailing "/"; an empty, "." or ".." element; a NUL
  // byte) and "open <name>: file does not exist" when there is no such file.
  platform::Result<std::string_view> Open(std::string_view name) const;

 private:
  std::span<const player::File> files_;
};

// The player files: "player/index.html", "player/hls.css", "player/hls.min.js".
extern const FileSet playerFiles;

// Whether a request's file name holds a NUL byte or a ".." element; the file routes refuse
// such names themselves, whatever the router let through.
bool UnsafeName(std::string_view name);

// Registers the player route ("/") and then the VOD file route ("/vod/") on the default
// router. Call once, before serving; not thread-safe.
void RegisterHomeRoutes();

}  // namespace station

#endif  // STATION_HOME_H_
