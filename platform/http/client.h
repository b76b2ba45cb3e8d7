#ifndef PLATFORM_HTTP_CLIENT_H_
#define PLATFORM_HTTP_CLIENT_H_

// An HTTP/1.1 client for short request/reply exchanges with local services. libcurl stays
// behind client.cc.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::http {

// Sets up libcurl's process-wide state (and the TLS library's behind it) now, so that no
// exchange under a shortage is the first to need it. Meant for start-up, before any thread
// makes an exchange; a client made without it sets the state up on its first exchange.
Status PrepareClient();

struct ClientRequest {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string url;     // "http://127.0.0.1:2666/api/poll?x=1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, and always with POST
};

struct ClientResponse {
  int status_code = 0;  // 200
  std::string status;   // the status line after the protocol: "200 OK"
  std::string body;
};

// One time limit for each whole exchange: connecting, sending and reading the full reply.
// Redirects are not followed (a 3xx is a reply like any other); only http and https URLs are
// taken; proxies from the environment are never used for loopback addresses. On a thread
// serving a client, a connection that would take one of the descriptors kept for the process's
// own work (platform/descriptor_reserve.h) is not made, and the exchange fails.
// Thread-safe: each Do runs on its own connection.
class Client {
 public:
  // A zero or negative time limit means none.
  explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // Runs one exchange. Fails with the text in the form
  // `Post "http://127.0.0.1:2666/api/login": <reason>` (a refused connection, the time limit,
  // a broken reply); any status the server answers with is a response.
  Result<ClientResponse> Do(const ClientRequest& req) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_CLIENT_H_
