#ifndef PLATFORM_HTTP_REQUEST_PARSE_H_
#define PLATFORM_HTTP_REQUEST_PARSE_H_

// Reading one request with the server's limits and checks. The connection loop reads from its
// socket; ParseRequest reads from bytes already in hand, with the same parser, limits and
// refusals, so the parsing of outside input can be exercised without a socket. Internal to
// platform/http (and its fuzz target).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace platform::http::internal {

// The request line and header fields together: 1 MiB of fields plus room for the line.
inline constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// The largest body one request may send: a multipart form of 10 MiB with its boundaries and
// part headers fits with room to spare; anything larger is refused with 413.
inline constexpr std::uint64_t kBodyLimit = 16u << 20;
// What the bodies of all requests being read or served may hold at once (see body_budget.h):
// four largest bodies, or many ordinary ones. A body beyond it is refused with 503.
inline constexpr std::size_t kBodyBudget = 64u << 20;
// What the unfinished request heads of all connections may hold at once beyond their
// allowances (below; the bytes read while a head has not ended, see body_budget.h): about 32
// heads of the largest size. A connection whose head would take more is answered 431, as for a
// head over the limit, and closed. Two thousand clients each holding most of a largest head
// would otherwise hold gigabytes; with the budget and the allowances, the station stays within
// about a hundred megabytes of where it was.
inline constexpr std::size_t kHeadBudget = 32u << 20;
// The bytes of each connection's unfinished head that the head budget does not count; only
// what a head holds beyond them comes from it. Well above an ordinary head (a browser's is one
// or two kilobytes, cookies included), so that such a head is served in any number of reads
// whatever other connections hold. A head is read no further than this before the budget has
// a say, so a client refused never makes its connection touch much more; two thousand
// connections holding this much add 16 MiB beside the budget.
inline constexpr std::size_t kHeadAllowance = 8u << 10;
// A request whose body reached this size has its connection give the allocator's free pages
// back once it is answered (see process_setup.cc).
inline constexpr std::size_t kTrimAfterBody = 1u << 20;
// The longest header field name or value a request may carry; the parser keeps each in 16
// bits. A longer one is refused with 431, like a header over the limit.
inline constexpr std::size_t kFieldLimit = 65533;
// What a connection holds of unparsed input. Above the header limit by more than one read,
// so that an oversized header is reported as such; it also ends a chunk-size line, chunk
// extension or trailer that never ends, which the parser itself would wait for forever.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + (128u << 10);

struct ParseOutcome {
  enum class Kind {
    kRequest,     // *r holds a whole request, body included
    kIncomplete,  // the bytes end inside a request; a connection would wait for more
    kRefused,     // the request is answered with `status` and the connection closes
  };
  Kind kind = Kind::kIncomplete;
  int status = 0;            // kRefused: 400, 413, 431, 503, 505, ...
  std::string detail;        // kRefused: text after "<status> <reason>" in the answer body
  std::size_t consumed = 0;  // kRequest: the bytes the request took from the input
  bool keep_alive = false;   // kRequest: whether another request may follow
};

// Reads the first request of `bytes` into *r (a fresh Request). Thread-safe.
ParseOutcome ParseRequest(std::string_view bytes, Request* r);

}  // namespace platform::http::internal

#endif  // PLATFORM_HTTP_REQUEST_PARSE_H_
