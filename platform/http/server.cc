// Reading requests off a connection. The only file that includes Beast: its parser reads
// requests; answers are framed by ConnWriter and written with plain socket calls. Accepting
// connections and closing them is listen.cc's.
//
// Threads: each accepted connection has a thread of its own, which runs ServeConnection: it
// reads a request, runs the handler, finishes the answer and goes on with the next request
// of the same connection (pipelined requests are therefore answered in order), until the
// peer closes, asks to close, or sends something unreadable. There are no time-outs: an idle
// connection is a thread parked in recv(2). The socket stays the listener's throughout, so
// that closing the server can shut it down under a blocked read.

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/conn_writer.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/http/request_parse.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using internal::EqualFold;
using internal::kBodyLimit;
using internal::kHeaderLimit;
using internal::kReadBufferLimit;
using internal::ParseOutcome;

// A blocking socket as Beast's synchronous read stream.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      while (true) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  // Required by the stream concept; this server only calls the error_code form.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

ParseOutcome Refused(int status, std::string detail = "") {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::kRefused;
  out.status = status;
  out.detail = std::move(detail);
  return out;
}

// A request line the parser refused over its version: a well-formed version other than 1.x
// is 505, anything else 400. `head` is the unparsed input, request line first.
ParseOutcome ForBadVersion(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::count(line.begin(), line.end(), ' ') == 2 && version.size() == 8 &&
      version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
      digit(version[7])) {
    return Refused(505, ": unsupported protocol version");
  }
  return Refused(400, ": malformed HTTP version");
}

// The answer to a parse failure, or an incomplete outcome when the input simply ended (the
// peer went away, or the bytes in hand stop inside a request). `head` is the unparsed input.
ParseOutcome ForParseError(const boost::system::error_code& ec, std::string_view head) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::need_more || ec == boost::asio::error::eof ||
      ec.category() == boost::system::system_category()) {
    return ParseOutcome{};
  }
  if (ec == bhttp::error::header_limit) return Refused(431);
  if (ec == bhttp::error::body_limit) return Refused(413);
  if (ec == bhttp::error::bad_version) return ForBadVersion(head);
  return Refused(400);
}

// Checks the parsed request line and fields and fills *r from them. Returns a refusal, or
// kRequest when the request may be served.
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

using Parser = bhttp::request_parser<bhttp::string_body>;

void SetLimits(Parser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
}

enum class Outcome { kNext, kClose, kLinger };

// Reads one request and answers it.
Outcome ServeOne(int fd, FdStream& stream, beast::flat_buffer& buf, const std::string& remote,
                 Handler& handler) {
  Parser parser;
  SetLimits(parser);
  auto refuse = [fd](const ParseOutcome& out) {
    internal::SendAll(fd, internal::SimpleResponse(out.status, out.detail, true));
    return Outcome::kLinger;
  };
  auto on_error = [&](const boost::system::error_code& ec) {
    const auto data = buf.data();
    ParseOutcome out =
        ForParseError(ec, std::string_view(static_cast<const char*>(data.data()), data.size()));
    return out.kind == ParseOutcome::Kind::kRefused ? refuse(out) : Outcome::kClose;
  };

  boost::system::error_code ec;
  bhttp::read_header(stream, buf, parser, ec);
  if (ec) return on_error(ec);

  Request r;
  r.remote_addr = remote;
  if (ParseOutcome out = FillRequest(parser.get(), &r); out.kind != ParseOutcome::Kind::kRequest) {
    return refuse(out);
  }

  if (!parser.is_done()) {
    std::string expect = r.header.Get("Expect");
    if (!expect.empty()) {
      if (!EqualFold(expect, "100-continue")) return refuse(Refused(417));
      if (r.proto_minor == 1) internal::SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    bhttp::read(stream, buf, parser, ec);
    if (ec) return on_error(ec);
  }
  bool keep_alive = parser.get().keep_alive();
  r.body = parser.release().body();

  internal::ConnWriter w(fd, r, keep_alive);
  if (r.path == "*") {
    w.header().Set("Content-Length", "0");
    w.WriteHeader(200);
  } else {
    handler.ServeHTTP(w, r);
  }
  return w.Finish() ? Outcome::kNext : Outcome::kLinger;
}

}  // namespace

namespace internal {

bool ServeConnection(int fd, const std::string& remote, Handler& handler) {
  FdStream stream(fd);
  beast::flat_buffer buf(kReadBufferLimit);
  Outcome out;
  while ((out = ServeOne(fd, stream, buf, remote, handler)) == Outcome::kNext) {
    // A large request leaves a large buffer; an idle connection should not keep it.
    if (buf.size() == 0 && buf.capacity() > (64u << 10)) buf = beast::flat_buffer(kReadBufferLimit);
  }
  return out == Outcome::kLinger;
}

ParseOutcome ParseRequest(std::string_view bytes, Request* r) {
  Parser parser;
  SetLimits(parser);
  std::size_t used = 0;
  boost::system::error_code ec;
  // Feeds the parser until `done` holds; false with *out set when it cannot get there.
  auto feed = [&](auto done, ParseOutcome* out) {
    while (!done()) {
      if (used >= bytes.size()) return *out = ParseOutcome{}, false;
      const std::size_t left = bytes.size() - used;
      std::size_t n = parser.put(boost::asio::const_buffer(bytes.data() + used, left), ec);
      used += n;
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (n > 0) continue;
        // The parser waits for a whole line or header. A connection could hold no more than
        // this unparsed and refuses; below that it would wait for more bytes.
        return *out = left >= kReadBufferLimit ? Refused(400) : ParseOutcome{}, false;
      }
      if (ec) return *out = ForParseError(ec, bytes.substr(used)), false;
    }
    return true;
  };
  ParseOutcome out;
  if (!feed([&] { return parser.is_header_done(); }, &out)) return out;
  out = FillRequest(parser.get(), r);
  if (out.kind != ParseOutcome::Kind::kRequest) return out;
  parser.eager(true);
  if (!feed([&] { return parser.is_done(); }, &out)) return out;
  out.kind = ParseOutcome::Kind::kRequest;
  out.keep_alive = parser.get().keep_alive();
  out.consumed = used;
  r->body = parser.release().body();
  return out;
}

}  // namespace internal

}  // namespace platform::http
