#ifndef STATION_MANIFEST_H_
#define STATION_MANIFEST_H_

// The "MANIFEST" of an acoustic archive: key=value lines, and the recording's date and time
// as the device writes them (MM/DD/YYYY and h:mm:ss, no time zone).
//
// Pure functions over the caller's reader; thread-safe.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace station {

// The longest line, with its line end, that the manifest reader takes.
inline constexpr std::size_t kManifestLineLimit = 65536;

// Reads up to n bytes into buf: 0 at the end, or the reading error.
using ReadFn = std::function<platform::Result<std::size_t>(char* buf, std::size_t n)>;

// Reads manifest lines until the end. Lines end at "\n" (a "\r" before it is dropped; the last
// line may lack its end). Each line, trimmed, must split at "=" into exactly two parts, which
// trimmed are key and value; other lines are ignored; a later key replaces an earlier one.
// Fails with the reader's error, or when a line does not fit kManifestLineLimit bytes.
platform::Result<std::map<std::string, std::string>> ReadManifest(const ReadFn& read);

// "YYYYMMDD_hhmmss" of `date` "MM/DD/YYYY" and `time` "h:mm:ss" or "hh:mm:ss" (a fraction of a
// second after "." or "," is accepted and dropped). Fails with the reading error's text when
// the text does not have that form or names no real date or time of day.
platform::Result<std::string> RecordingName(std::string_view date, std::string_view time);

}  // namespace station

#endif  // STATION_MANIFEST_H_
