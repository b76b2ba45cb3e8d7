/*
 * Drives the server under test from outside. TestServer listens on an ephemeral loopback port and
 * runs Serve on its own thread until destroyed. Conn holds one blocking socket and a buffer in_ of
 * bytes received but not yet consumed. Read parses one response off the front of in_ and leaves
 * later bytes there, so pipelined answers come back one call at a time; PeerClosed reads on until
 * the socket ends. Get sends one request on a fresh connection.
 */
#include "platform/http/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace platform::http::testing {

TestServer::TestServer(Handler& handler, ErrorLog log) {
  auto listening = Server::Listen("127.0.0.1", 0);
  if (!listening.ok()) std::abort();
  server_ = std::move(*listening);
  if (log) server_->SetErrorLog(std::move(log));
  port_ = server_->Port();
  // handler is captured by reference, so it must outlive this object; the destructor's Close is
  // what lets Serve return before the join.
  thread_ = std::thread([this, &handler] { server_->Serve(handler); });
}

TestServer::~TestServer() {
  server_->Close();
  thread_.join();
}

int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Conn::Conn(std::uint16_t port) : fd_(ConnectLoopback(port)) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t Conn::Recv(char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd_, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Waits for the server's next bytes or its close, however long they take: how slow a sanitized
// build on a busy machine answers is no fault of the server, and a server that never answers
// is stopped by the test runner's time limit.
bool Conn::Fill() {
  char buf[65536];
  ssize_t n = Recv(buf, sizeof buf);
  if (n <= 0) return false;
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

bool Conn::PeerClosed() {
  while (true) {
    char buf[65536];
    ssize_t n = Recv(buf, sizeof buf);
    // A close or reset counts only when nothing unread is buffered; leftover bytes mean the server
    // sent more than the test consumed.
    if (n == 0) return in_.empty();
    if (n < 0) return errno == ECONNRESET && in_.empty();
    in_.append(buf, static_cast<size_t>(n));
  }
}

Response Conn::Read(bool head) {
  Response r;
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return r;
  }
  std::string head_text = in_.substr(0, end);
  in_.erase(0, end + 4);
  size_t eol = head_text.find("\r\n");
  r.status_line = head_text.substr(0, eol);
  // The code starts at offset 9, after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  r.status = std::atoi(r.status_line.c_str() + 9);
  size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
  while (pos < head_text.size()) {
    size_t next = head_text.find("\r\n", pos);
    if (next == std::string::npos) next = head_text.size();
    std::string line = head_text.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    auto [it, fresh] = r.header.emplace(key, value);
    if (!fresh) it->second += "," + value;
    pos = next + 2;
  }
  // Responses to HEAD and statuses 1xx, 204 and 304 end at the header block, so nothing more is
  // taken from in_.
  bool no_body = head || r.status == 204 || r.status == 304 || r.status / 100 == 1;
  if (no_body) {
    r.ok = true;
  } else if (r.header.count("transfer-encoding")) {
    while (true) {
      size_t le;
      while ((le = in_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return r;
      }
      // The size line is hex: "3\r\nabc\r\n" gives n = 3 and waits for 5 bytes, the data and its
      // CRLF; the zero chunk consumes the final CRLF and ends the body.
      size_t n = std::strtoul(in_.c_str(), nullptr, 16);
      in_.erase(0, le + 2);
      while (in_.size() < n + 2) {
        if (!Fill()) return r;
      }
      r.body += in_.substr(0, n);
      in_.erase(0, n + 2);
      if (n == 0) break;
    }
    r.ok = true;
  } else if (r.header.count("content-length")) {
    size_t n = std::strtoul(r.header["content-length"].c_str(), nullptr, 10);
    while (in_.size() < n) {
      if (!Fill()) return r;
    }
    r.body = in_.substr(0, n);
    in_.erase(0, n);
    r.ok = true;
  } else {
    // With neither framing header, the body runs until the server closes the connection, as in the
    // HTTP/1.0 /big case.
    while (Fill()) {
    }
    r.body = std::move(in_);
    in_.clear();
    r.ok = true;
  }
  return r;
}

Response Get(std::uint16_t port, const std::string& target, const std::string& extra) {
  Conn c(port);
  c.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
  return c.Read();
}

}  // namespace platform::http::testing
