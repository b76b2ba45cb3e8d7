// The listener and the connection loop. The only file that includes Beast: its parser reads
// requests; answers are framed by ConnWriter and written with plain socket calls.
//
// Threads: Serve runs on the caller's thread and starts one detached thread per accepted
// connection. A connection thread reads a request, runs the handler, finishes the answer and
// goes on with the next request of the same connection (pipelined requests are therefore
// answered in order), until the peer closes, asks to close, or sends something unreadable.
// There are no time-outs: an idle connection is a thread parked in recv(2).
// The listener's shared state (open connections) lives in a shared_ptr held by every
// connection thread, so Close can shut connections down and wait for their threads.

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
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

using internal::kBodyLimit;
using internal::kHeaderLimit;
using internal::kReadBufferLimit;
using internal::ParseOutcome;

std::string ErrText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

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

// Closes after an answer that ends the connection. Reading on for a moment keeps the
// kernel from resetting the connection over unread request bytes, which would destroy the
// answer before the client reads it.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[16384];
  std::size_t drained = 0;
  while (drained < (8u << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits the request target into path and query; "" detail on success, else the reason for
// a 400.
std::string ParseTarget(std::string_view target, Request* r) {
  std::string_view rest = target;
  if (rest.size() > 7 &&
      (EqualFold(rest.substr(0, 7), "http://") || EqualFold(rest.substr(0, 8), "https://"))) {
    rest.remove_prefix(rest.find("://") + 3);
    size_t slash = rest.find_first_of("/?");
    r->host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest[0] == '?') return "invalid URI";
  }
  if (rest.empty() || rest[0] != '/') return "invalid URI";
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) r->raw_query = std::string(rest.substr(q + 1));
  std::optional<std::string> path = internal::UnescapePath(raw_path);
  if (!path) return "invalid URL escape";
  r->path = std::move(*path);
  return "";
}

// There are no read or idle time-outs, so a peer that vanished without a word (a machine
// switched off, a dropped network) would hold its thread forever. Keep-alive probes find
// such peers and end the blocked read with an error; a live idle client answers them and
// stays connected.
void EnableKeepAlive(int fd) {
  int on = 1, idle = 60, interval = 15, count = 4;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

struct Shared {
  std::mutex mu;
  std::condition_variable idle;
  std::set<int> conns;  // guarded by mu: sockets of live connection threads
  bool closed = false;  // guarded by mu
};

struct ConnArgs {
  int fd;
  std::string remote;
  Handler* handler;
  std::shared_ptr<Shared> shared;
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
  } else if (std::string why = ParseTarget(r->target, r); !why.empty()) {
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

void* ConnMain(void* arg) {
  std::unique_ptr<ConnArgs> a(static_cast<ConnArgs*>(arg));
  {
    FdStream stream(a->fd);
    beast::flat_buffer buf(kReadBufferLimit);
    Outcome out;
    while ((out = ServeOne(a->fd, stream, buf, a->remote, *a->handler)) == Outcome::kNext) {
      // A large request leaves a large buffer; an idle connection should not keep it.
      if (buf.size() == 0 && buf.capacity() > (64u << 10))
        buf = beast::flat_buffer(kReadBufferLimit);
    }
    if (out == Outcome::kLinger) LingeringClose(a->fd);
  }
  std::lock_guard lock(a->shared->mu);
  a->shared->conns.erase(a->fd);
  ::close(a->fd);
  a->shared->idle.notify_all();
  return nullptr;
}

class TcpServer : public Server {
 public:
  TcpServer(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TcpServer() override {
    Close();
    ::close(fd_);
  }

  std::uint16_t Port() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }

  std::string Serve(Handler& handler) override {
    auto backoff = std::chrono::milliseconds(0);
    while (true) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        int err = errno;
        {
          std::lock_guard lock(shared_->mu);
          if (shared_->closed) return "http: Server closed";
        }
        // Running out of descriptors or memory passes; wait a little and go on.
        if (err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
            err == ENOBUFS || err == ENOMEM || err == EPROTO) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          std::this_thread::sleep_for(backoff);
          continue;
        }
        return "accept tcp " + addr_ + ": accept: " + ErrText(err);
      }
      backoff = std::chrono::milliseconds(0);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      EnableKeepAlive(c);
      auto* args = new ConnArgs{c, FormatAddr(ss), &handler, shared_};
      {
        std::lock_guard lock(shared_->mu);
        shared_->conns.insert(c);
      }
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t tid;
      int rc = pthread_create(&tid, &attr, ConnMain, args);
      pthread_attr_destroy(&attr);
      if (rc != 0) {
        // No thread for it: drop this connection rather than the server.
        delete args;
        std::lock_guard lock(shared_->mu);
        shared_->conns.erase(c);
        ::close(c);
      }
    }
  }

  void Close() override {
    std::unique_lock lock(shared_->mu);
    if (!shared_->closed) {
      shared_->closed = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
    for (int c : shared_->conns) ::shutdown(c, SHUT_RDWR);
    shared_->idle.wait(lock, [this] { return shared_->conns.empty(); });
  }

 private:
  const int fd_;
  const std::string addr_;  // "host:port" as given to Listen, for error texts
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

namespace internal {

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

std::unique_ptr<Server> Server::Listen(std::string_view host, std::uint16_t port,
                                       std::string* error) {
  std::string h(host);
  std::string addr =
      (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  auto fail = [&](std::string_view op, int err) -> std::unique_ptr<Server> {
    if (error != nullptr)
      *error = "listen tcp " + addr + ": " + std::string(op) + ": " + ErrText(err);
    return nullptr;
  };

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (h.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      if (error != nullptr) *error = "listen tcp " + addr + ": lookup " + h + ": no such host";
      return nullptr;
    }
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    family = res->ai_family;
    ::freeaddrinfo(res);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
    }
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && h.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: all interfaces means all IPv4 interfaces.
    family = AF_INET;
    ss = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && h.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  return std::make_unique<TcpServer>(fd, addr);
}

}  // namespace platform::http
