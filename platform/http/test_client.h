#ifndef PLATFORM_HTTP_TEST_CLIENT_H_
#define PLATFORM_HTTP_TEST_CLIENT_H_

// Test support: a server on a free loopback port, and a raw socket client that reads answers
// byte-exactly (so framing faults show) and waits for them as long as the server takes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/http.h"

namespace platform::http::testing {

// Serves `handler` on 127.0.0.1 (port 0) on a thread of its own until destroyed; `log`, when
// given, replaces the server's error log.
class TestServer {
 public:
  explicit TestServer(Handler& handler, ErrorLog log = nullptr);
  ~TestServer();
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Response {
  int status = 0;
  std::string status_line;
  std::map<std::string, std::string> header;  // keys lower-cased; repeated keys joined by ","
  std::string body;                           // de-chunked
  bool ok = false;                            // a complete answer was read
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(std::uint16_t port);

// One TCP connection to the loopback port.
class Conn {
 public:
  explicit Conn(std::uint16_t port);
  ~Conn();
  bool Send(const std::string& bytes);
  // Reads one answer; `head` says the request was HEAD (no body follows).
  Response Read(bool head = false);
  // True when the server closes the connection with no further bytes.
  bool PeerClosed();

 private:
  bool Fill();
  // One blocking read of the socket, retried when a signal interrupts it.
  ssize_t Recv(char* buf, size_t size);
  int fd_ = -1;
  std::string in_;
};

// GET `target` on a fresh connection with extra header lines ("K: v\r\n...").
Response Get(std::uint16_t port, const std::string& target, const std::string& extra = "");

}  // namespace platform::http::testing

#endif  // PLATFORM_HTTP_TEST_CLIENT_H_
