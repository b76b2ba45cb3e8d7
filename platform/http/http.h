#ifndef PLATFORM_HTTP_HTTP_H_
#define PLATFORM_HTTP_HTTP_H_

// The HTTP/1.1 server side the service's routes stand on: requests, a streaming response
// writer, handlers and a router. Beast stays behind server.cc; nothing here includes it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::http {

// Header fields, keys compared case-insensitively and kept in canonical form
// ("content-type" -> "Content-Type"); a key may carry several values, in the order added.
// Not thread-safe.
class Header {
 public:
  void Set(std::string_view key, std::string_view value);  // replaces all values of key
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  std::string Get(std::string_view key) const;                         // first value, or ""
  const std::vector<std::string>* Values(std::string_view key) const;  // nullptr when absent
  bool Has(std::string_view key) const;
  // All fields, sorted by canonical key.
  const std::vector<std::pair<std::string, std::vector<std::string>>>& Fields() const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> fields_;  // sorted by key
};

// One request, as handed to a handler. The body is read whole before the handler runs
// (the server bounds it), so handlers never see a half-read stream.
struct Request {
  std::string method;     // "GET", ...
  std::string target;     // the request target as sent: "/api/vod/3?x=1"
  std::string path;       // unescaped path: "/api/vod/3" (clean once a Router passes it on)
  std::string raw_query;  // after "?", not decoded: "x=1"
  Header header;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer ("[::1]:5000" for IPv6)
  std::string host;         // the Host header
  int proto_major = 1;
  int proto_minor = 1;
  // Values of the {name} wildcards of the pattern that matched, unescaped.
  std::vector<std::pair<std::string, std::string>> path_values;
  // State of the framework handling this request; that framework sets and owns it for the
  // duration of its ServeHTTP and nothing else touches it. Null otherwise.
  void* framework_state = nullptr;

  // The value of wildcard `name`, or "" when the pattern had none.
  std::string PathValue(std::string_view name) const;
};

// The answer being written. Header() may be changed until the first WriteHeader or Write;
// later changes are not sent. Write without WriteHeader sends 200; a handler that writes
// nothing sends 200 with an empty body. Bodies stream: a Content-Length header set before the
// first write is used (writing more fails; writing less closes the connection after the
// answer); a body of unknown length up to 2 KiB gets an exact Content-Length, a longer one is
// chunked (HTTP/1.1) or ends with the connection (HTTP/1.0). HEAD answers carry no body
// (writes are counted, not sent); 204 and 304 refuse writes. A Date header is always sent;
// CR and LF in header values are sent as spaces. Used by the connection's own thread only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Returns the write failure (peer gone, ...), or an empty error_code.
  virtual std::error_code Write(std::string_view bytes) = 0;
  // Sends `length` bytes of the open file descriptor `fd` from `offset` without copying them
  // through user space where the platform allows.
  virtual std::error_code WriteFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // True once the status line has gone out (or is fixed).
  virtual bool HeaderWritten() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called on the connection's thread; many requests run at once on different connections.
  // Should not throw: a failure thrown out of it ends its connection (with a 500 when none of
  // the answer has gone out) and is reported to the server's error log.
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
std::shared_ptr<Handler> MakeHandler(HandlerFunc f);

// Pattern matching: exact paths ("/api/vod"), subtrees ending in "/" ("/vod/"; "/" takes
// every path no other pattern takes), single-segment wildcards ("/api/vod/{id}"). The most
// specific pattern wins. Registering a pattern twice, or one that conflicts, throws
// std::invalid_argument. Before matching, a path with "." / ".." segments or doubled slashes
// is redirected (301) to its clean form, and a subtree's bare name ("/vod") to "/vod/".
// Registration happens before serving; matching is thread-safe afterwards.
class Router : public Handler {
 public:
  Router();
  ~Router() override;
  void Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(std::string_view pattern, HandlerFunc f);
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The router the service registers its routes on.
Router& DefaultRouter();

// Where a server reports what no client hears of: accept failures (once per run of them)
// and failures that ended a connection. One line per call, without a line end; called from
// any of the server's threads at once.
using ErrorLog = std::function<void(std::string_view line)>;

// A listening socket bound before serving, so callers (and tests on port 0) learn the port
// and bind failures before anything runs.
class Server {
 public:
  // Binds host:port ("" host: all interfaces); a failure reads
  // "listen tcp :24737: bind: address already in use". Each call also prepares the process
  // for serving: the soft open-file limit goes up to the hard limit, of which the highest
  // descriptors stay with the rest of the process (clients beyond are refused at once), and
  // large allocations are given back to the system as soon as they are freed.
  static platform::Result<std::unique_ptr<Server>> Listen(std::string_view host,
                                                          std::uint16_t port);
  virtual ~Server() = default;
  virtual std::uint16_t Port() const = 0;
  // Replaces the error log, standard error by default. Call before Serve.
  virtual void SetErrorLog(ErrorLog log) = 0;
  // Accepts connections forever (a thread each); returns only when accepting fails, with the
  // error text.
  virtual std::string Serve(Handler& handler) = 0;
  // Stops accepting, shuts down open connections and returns once their threads (and the
  // handlers they run) have ended; Serve then returns "http: Server closed". For tests.
  virtual void Close() = 0;
};

// Answers "404 page not found" (text/plain; charset=utf-8, X-Content-Type-Options: nosniff).
void NotFound(ResponseWriter& w, const Request& r);
// Answers with `status`, a text/plain body `text` and a line end.
void Error(ResponseWriter& w, std::string_view text, int status);

// Serves the file or directory `name` for request `r`. A Content-Type already set is kept,
// otherwise it comes from the extension or the first 512 bytes. A request path with a ".."
// segment is refused (400 "invalid URL path"). Content-Length, Last-Modified, byte
// ranges (206, multipart/byteranges, 416), If-Modified-Since / If-Unmodified-Since /
// If-Range (304, 412), the redirect of ".../index.html", directory listings, 404.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& name);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string FormatHTTPDate(std::int64_t unix_seconds);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_HTTP_H_
