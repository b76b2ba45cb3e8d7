#ifndef PLATFORM_HTTP_INTERNAL_H_
#define PLATFORM_HTTP_INTERNAL_H_

// Helpers shared by the files of platform/http; not part of its public interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace platform::http::internal {

// "content-type" -> "Content-Type". Keys holding a byte outside the token set are returned
// unchanged, as the peer sent them.
std::string CanonicalKey(std::string_view key);
// True when `key` is a valid header field name (an RFC 9110 token).
bool ValidHeaderKey(std::string_view key);

// Parses the three date forms a client may send (IMF-fixdate, RFC 850, asctime), in GMT.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

// "OK", "Not Found", ...; "" for an unknown code.
std::string_view StatusText(int status);

// Content-Type guessed from up to the first 512 bytes of a body.
std::string SniffContentType(std::string_view data);

// Percent-decoding of a path ("%41" -> "A"; "+" stays). Empty optional on a bad escape.
std::optional<std::string> UnescapePath(std::string_view escaped);
// The reverse, for a Location header: bytes outside the path's unreserved set become %XX.
std::string EscapePath(std::string_view path);

// s with & < > " ' written as HTML character references, for text placed in a page or an
// attribute.
std::string EscapeHTML(std::string_view s);
// Lexical clean of an absolute path: no ".", "..", or doubled slashes; a trailing slash stays.
std::string CleanPath(std::string_view path);

// Answers with a redirect to `url` (already escaped) and, for GET, a short HTML body.
void Redirect(ResponseWriter& w, const Request& r, const std::string& url, int code);

// Strips spaces and tabs at both ends.
std::string_view TrimOWS(std::string_view s);

// One satisfiable byte range of a file.
struct ByteRange {
  std::int64_t start;
  std::int64_t length;
  std::string ContentRange(std::int64_t size) const;  // "bytes 0-9/1000"
};
enum class RangeError { kNone, kInvalid, kNoOverlap };
// Parses a Range header against a file of `size` bytes. "" gives kNone and no ranges;
// kNoOverlap when no range starts inside the file (a 416 with "bytes */size").
RangeError ParseRange(std::string_view header, std::int64_t size, std::vector<ByteRange>* out);
// 60 random hex digits.
std::string RandomBoundary();

// Whether a response with this status may carry a body.
bool BodyAllowedForStatus(int status);

// Equality ignoring ASCII case, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);
// Splits a request target into r->path (unescaped) and r->raw_query; the absolute form
// ("http://host/...") also sets r->host. "" on success, else the reason for a 400 (a bad
// escape, or a path that decodes to a NUL).
std::string ParseTarget(std::string_view target, Request* r);

// Serves the requests of one accepted connection, in order, until it ends. The socket stays
// open: it is the caller's to close, so that closing the server can shut it down meanwhile.
// Returns true when the last answer ended the connection while the peer may still be
// sending; the close should then drain for a moment before the socket goes away. Never
// throws: a failure out of one request ends the connection and is reported to `log`.
bool ServeConnection(int fd, const std::string& remote, Handler& handler, const ErrorLog& log);

// Sets what serving needs of the process: the soft open-file limit raised to the hard limit
// (its highest descriptor numbers stay kept for the process's other work, see
// platform/descriptor_reserve.h), and large allocations given back to the system when freed.
// Thread-safe and idempotent.
void PrepareProcess();
// Gives the free pages of the allocator's heaps back to the system; for after a request that
// held a large body, and after many connections have ended. Thread-safe.
void ReleaseFreeMemory();

}  // namespace platform::http::internal

#endif  // PLATFORM_HTTP_INTERNAL_H_
