// Reading requests off a connection. The only file that drives Beast's parser (through
// RequestParser); answers are framed by ConnWriter and written with plain socket calls.
// Accepting connections and closing them is listen.cc's.
//
// Threads: each accepted connection has a thread of its own, which runs ServeConnection: it
// reads a request, runs the handler, finishes the answer and goes on with the next request
// of the same connection (pipelined requests are therefore answered in order), until the
// peer closes, asks to close, or sends something unreadable. There are no time-outs: an idle
// connection is a thread parked in recv(2). The socket stays the listener's throughout, so
// that closing the server can shut it down under a blocked read. Request bodies take their
// memory from the process's body budget, and unfinished request heads beyond a small
// allowance of their own from its head budget, each shared by all connection threads.
//
// Failures: whatever one request throws (a handler breaking its promise, memory running out
// while a body or an answer is built) ends that connection only. A request whose answer has
// not started gets a 500; the failure is reported once through the server's error log.

#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/body_budget.h"
#include "platform/http/conn_writer.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/http/request_parse.h"
#include "platform/http/request_parser.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using internal::EqualFold;
using internal::kReadBufferLimit;
using internal::ParseOutcome;
using internal::RequestParser;

ParseOutcome Refused(int status, std::string detail = "") {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::kRefused;
  out.status = status;
  out.detail = std::move(detail);
  return out;
}

// A request line the parser refused over its version: a well-formed version other than 1.x
// is 505, anything else 400. `head` is the unparsed input, request line first. A line that
// ends in a bare LF is malformed whatever its version says.
ParseOutcome ForBadVersion(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.empty() || line.back() != '\r') return Refused(400, ": malformed HTTP version");
  line.remove_suffix(1);
  std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::count(line.begin(), line.end(), ' ') == 2 && version.size() == 8 &&
      version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
      digit(version[7])) {
    return Refused(505, ": unsupported protocol version");
  }
  return Refused(400, ": malformed HTTP version");
}

// The answer to a parse failure. `head` is the unparsed input.
ParseOutcome ForParseError(const boost::system::error_code& ec, const RequestParser& parser,
                           std::string_view head) {
  if (parser.budget_refused()) return Refused(503, ": too many request bodies in flight");
  if (ec == bhttp::error::header_limit) return Refused(431);
  if (ec == bhttp::error::body_limit) return Refused(413);
  if (ec == bhttp::error::bad_version) return ForBadVersion(head);
  return Refused(400);
}

// The answer to a body of known length that the parser could not reserve memory for.
ParseOutcome RefuseBody(const RequestParser& parser) {
  return parser.budget_refused() ? ForParseError({}, parser, "") : Refused(413);
}

// Whether a line of `pending` ends in a LF without its CR. Only the bytes from *checked on
// are looked at (the earlier ones passed before); *checked moves to the end.
bool HasBareLF(std::string_view pending, std::size_t* checked) {
  for (std::size_t i = *checked; i < pending.size(); ++i) {
    if (pending[i] == '\n' && (i == 0 || pending[i - 1] != '\r')) return true;
  }
  *checked = pending.size();
  return false;
}

// Offers input to the parser and judges what it leaves. Shared by the socket loop and
// ParseRequest, so that both refuse the same inputs.
class Feeder {
 public:
  enum class Fed { kProgress, kNeedMore, kRefused };

  explicit Feeder(RequestParser& parser) : parser_(parser) {}

  // Offers `in`, the unparsed input from its first byte. Returns how the parser fared and
  // sets *used to the bytes it took; on kRefused, refusal() says the answer.
  Fed Offer(std::string_view in, std::size_t* used) {
    boost::system::error_code ec;
    *used = parser_.put(boost::asio::const_buffer(in.data(), in.size()), ec);
    checked_ = checked_ > *used ? checked_ - *used : 0;
    const std::string_view rest = in.substr(*used);
    if (!ec) return *used > 0 ? Fed::kProgress : Fed::kNeedMore;
    if (ec != bhttp::error::need_more) {
      refusal_ = ForParseError(ec, parser_, rest);
      return Fed::kRefused;
    }
    // The parser waits for the end of a line (request line, header, chunk line or trailer).
    // Beast ends lines with CRLF only: one ended by a bare LF would be waited on forever.
    if (HasBareLF(rest, &checked_)) {
      refusal_ = Refused(400, ": malformed line ending");
      return Fed::kRefused;
    }
    // A connection holds no more than this unparsed; a line that long never ends.
    if (rest.size() >= kReadBufferLimit) {
      refusal_ = Refused(400);
      return Fed::kRefused;
    }
    return *used > 0 ? Fed::kProgress : Fed::kNeedMore;
  }

  const ParseOutcome& refusal() const { return refusal_; }

 private:
  RequestParser& parser_;
  std::size_t checked_ = 0;  // unparsed bytes already searched for a bare LF
  ParseOutcome refusal_;
};

ParseOutcome FillRequest(const bhttp::request_header<>& msg, Request* r) {
  if (msg.version() != 10 && msg.version() != 11) {
    return Refused(505, ": unsupported protocol version");
  }
  r->method = std::string(msg.method_string());
  r->target = std::string(msg.target());
  r->proto_major = 1;
  r->proto_minor = msg.version() == 11 ? 1 : 0;

  // Fields go into the header in key order: inserting them as they come would cost a move of
  // every later key per field, quadratic in a flood of distinct names. The sort is stable, so
  // the values of a repeated name keep the order they were sent in.
  std::vector<std::pair<std::string, std::string_view>> fields;
  std::vector<std::string_view> codings;  // of all Transfer-Encoding fields, in order
  int hosts = 0;
  for (const auto& f : msg) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (EqualFold(name, "Host")) {
      ++hosts;
      r->host = std::string(value);
    }
    if (EqualFold(name, "Transfer-Encoding")) {
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        std::string_view coding = internal::TrimOWS(value.substr(at, comma - at));
        if (!coding.empty()) codings.push_back(coding);
        at = comma + 1;
      }
    }
    fields.emplace_back(internal::CanonicalKey(name), value);
  }
  if (hosts > 1) return Refused(400, ": too many Host headers");
  // A body framed by anything but chunked as the final coding has no knowable end; reading
  // on would take its bytes for the next request. Handlers get the body as sent, so codings
  // under chunked, which nobody here would undo, are refused as well.
  if (!codings.empty()) {
    if (!EqualFold(codings.back(), "chunked")) return Refused(400, ": invalid transfer encoding");
    if (codings.size() > 1) return Refused(501, ": unsupported transfer encoding");
  }
  if (hosts == 0 && r->proto_minor == 1) return Refused(400, ": missing required Host header");
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : fields) r->header.Add(name, value);

  if (r->target == "*") {
    if (r->method != "OPTIONS") return Refused(400, ": invalid URI");
    r->path = "*";
  } else if (std::string why = internal::ParseTarget(r->target, r); !why.empty()) {
    return Refused(400, ": " + why);
  }
  ParseOutcome ok;
  ok.kind = ParseOutcome::Kind::kRequest;
  return ok;
}

// How far the next read of an unfinished head that holds `held` bytes may go: to the end of
// the connection's allowance while it lasts, and beyond it as far as the head budget has bytes
// free, or a step when it has none, which a head that ends there may still use.
std::size_t HeadRoom(std::size_t held) {
  constexpr std::size_t kStep = 4096;
  if (held < internal::kHeadAllowance) return internal::kHeadAllowance - held;
  const internal::BodyBudget& budget = internal::ProcessHeadBudget();
  return std::max(budget.limit() - std::min(budget.limit(), budget.in_use()), kStep);
}

// Reads from `fd` into `buf` until `done()` holds. kRequest when it does; kIncomplete when
// the peer went away first; kRefused with the answer when the input cannot be served. With
// `head`, what the head holds whenever more must be read is taken into it first (a 431 when
// the budget cannot cover it): the fields the parser has taken, which the header keeps, and
// the bytes still unparsed, less the connection's own allowance; and reads go no further than
// HeadRoom allows.
template <class Done>
ParseOutcome ReadUntil(int fd, beast::flat_buffer& buf, RequestParser& parser, Done done,
                       internal::BodyReservation* head = nullptr) {
  Feeder feeder(parser);
  std::size_t parsed = 0;
  while (!done()) {
    if (buf.size() > 0) {
      const auto data = buf.data();
      std::size_t used = 0;
      const Feeder::Fed fed =
          feeder.Offer(std::string_view(static_cast<const char*>(data.data()), data.size()), &used);
      buf.consume(used);
      parsed += used;
      if (fed == Feeder::Fed::kRefused) return feeder.refusal();
      if (fed == Feeder::Fed::kProgress) continue;
    }
    std::size_t room = std::min<std::size_t>(64u << 10, kReadBufferLimit - buf.size());
    if (head != nullptr) {
      const std::size_t held = parsed + buf.size();
      if (held > internal::kHeadAllowance && !head->GrowTo(held - internal::kHeadAllowance)) {
        return Refused(431);
      }
      room = std::min(room, HeadRoom(held));
    }
    const auto space = buf.prepare(room);
    ssize_t n;
    do {
      n = ::recv(fd, space.data(), space.size(), 0);
    } while (n < 0 && errno == EINTR);
    // End of input or a broken connection: nothing is left to answer.
    if (n <= 0) return ParseOutcome{};
    buf.commit(static_cast<std::size_t>(n));
  }
  ParseOutcome ok;
  ok.kind = ParseOutcome::Kind::kRequest;
  return ok;
}

enum class Outcome { kNext, kClose, kLinger };

// Reads one request and answers it. The answer's writer lives in *writer, so that a failure
// thrown out of here can tell whether any of the answer went out; *body_size receives the
// size of the request's body once it is read.
Outcome ServeOne(int fd, beast::flat_buffer& buf, const std::string& remote, Handler& handler,
                 std::optional<internal::ConnWriter>* writer, std::size_t* body_size) {
  RequestParser parser(internal::ProcessBodyBudget());
  auto refuse = [fd](const ParseOutcome& out) {
    internal::SendAll(fd, internal::SimpleResponse(out.status, out.detail, true));
    return Outcome::kLinger;
  };
  auto finish = [&](const ParseOutcome& out) {
    return out.kind == ParseOutcome::Kind::kRefused ? refuse(out) : Outcome::kClose;
  };

  ParseOutcome out;
  {
    // What the head holds goes back once it is read, whatever the outcome.
    internal::BodyReservation head(internal::ProcessHeadBudget());
    out = ReadUntil(fd, buf, parser, [&] { return parser.is_header_done(); }, &head);
  }
  if (out.kind != ParseOutcome::Kind::kRequest) return finish(out);

  Request r;
  r.remote_addr = remote;
  if (out = FillRequest(parser.get(), &r); out.kind != ParseOutcome::Kind::kRequest) {
    return refuse(out);
  }

  if (!parser.is_done()) {
    // A body of known length takes its memory before the client is asked to send it.
    if (const auto length = parser.content_length(); length && !parser.Reserve(*length)) {
      return refuse(RefuseBody(parser));
    }
    std::string expect = r.header.Get("Expect");
    if (!expect.empty()) {
      if (!EqualFold(expect, "100-continue")) return refuse(Refused(417));
      if (r.proto_minor == 1) internal::SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    parser.eager(true);
    out = ReadUntil(fd, buf, parser, [&] { return parser.is_done(); });
    if (out.kind != ParseOutcome::Kind::kRequest) return finish(out);
  }
  const bool keep_alive = parser.keep_alive();
  r.body = parser.TakeBody();
  *body_size = r.body.size();

  internal::ConnWriter& w = writer->emplace(fd, r, keep_alive);
  if (r.path == "*") {
    w.header().Set("Content-Length", "0");
    w.WriteHeader(200);
  } else {
    handler.ServeHTTP(w, r);
  }
  return w.Finish() ? Outcome::kNext : Outcome::kLinger;
}

// After a failure escaped a request: answers 500 when none of the answer has gone out, and
// reports the failure. Must not throw itself, whatever memory is left.
void AfterFailure(int fd, const std::optional<internal::ConnWriter>& writer,
                  const std::string& remote, const char* what, const ErrorLog& log) noexcept {
  try {
    if (!writer || !writer->Committed()) {
      internal::SendAll(fd, internal::SimpleResponse(500, "", true));
    }
    if (log) log("http: serving " + remote + ": " + what + "; connection closed");
  } catch (...) {  // NOLINT: nothing is left to tell
  }
}

}  // namespace

namespace internal {

bool ServeConnection(int fd, const std::string& remote, Handler& handler, const ErrorLog& log) {
  std::optional<ConnWriter> writer;  // the answer under way
  try {
    beast::flat_buffer buf(kReadBufferLimit);
    Outcome out;
    do {
      writer.reset();
      std::size_t body_size = 0;
      out = ServeOne(fd, buf, remote, handler, &writer, &body_size);
      if (body_size >= internal::kTrimAfterBody) ReleaseFreeMemory();
      // A large request leaves a large buffer; an idle connection should not keep it.
      if (buf.size() == 0 && buf.capacity() > (64u << 10))
        buf = beast::flat_buffer(kReadBufferLimit);
    } while (out == Outcome::kNext);
    return out == Outcome::kLinger;
  } catch (const std::bad_alloc&) {
    AfterFailure(fd, writer, remote, "out of memory", log);
  } catch (const std::exception& e) {
    AfterFailure(fd, writer, remote, e.what(), log);
  } catch (...) {
    AfterFailure(fd, writer, remote, "unknown failure", log);
  }
  return true;
}

ParseOutcome ParseRequest(std::string_view bytes, Request* r) {
  RequestParser parser(ProcessBodyBudget());
  Feeder feeder(parser);
  std::size_t used = 0;
  // Offers the input until `done` holds; false with *out set when it cannot get there.
  auto feed = [&](auto done, ParseOutcome* out) {
    while (!done()) {
      std::size_t n = 0;
      switch (feeder.Offer(bytes.substr(used), &n)) {
        case Feeder::Fed::kRefused:
          return *out = feeder.refusal(), false;
        case Feeder::Fed::kNeedMore:
          return *out = ParseOutcome{}, false;
        case Feeder::Fed::kProgress:
          used += n;
      }
    }
    return true;
  };
  ParseOutcome out;
  if (!feed([&] { return parser.is_header_done(); }, &out)) return out;
  out = FillRequest(parser.get(), r);
  if (out.kind != ParseOutcome::Kind::kRequest) return out;
  if (const auto length = parser.content_length(); length && !parser.Reserve(*length)) {
    return RefuseBody(parser);
  }
  parser.eager(true);
  if (!feed([&] { return parser.is_done(); }, &out)) return out;
  out.kind = ParseOutcome::Kind::kRequest;
  out.keep_alive = parser.keep_alive();
  out.consumed = used;
  r->body = parser.TakeBody();
  return out;
}

}  // namespace internal

}  // namespace platform::http
