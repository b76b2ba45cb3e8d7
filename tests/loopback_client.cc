/*
 * Blocking TCP client for HTTP tests against a loopback port. The constructor connects with send
 * and receive timeouts, and Send writes every byte. ReadStatus consumes only the response headers
 * and leaves any body bytes in in_, so a later ReadToEnd or Pending returns them with what
 * follows. Unsent reports bytes still queued for the peer.
 */
#include "tests/loopback_client.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace revevaz_test {

LoopbackClient::LoopbackClient(std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The 60-second limits make a silent server end ReadStatus with 0 and Send with false, rather
  // than block them for ever.
  timeval limit{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Short sends loop. MSG_NOSIGNAL makes a closed peer return an error here instead of raising
    // SIGPIPE.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int LoopbackClient::ReadStatus() {
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in_.append(buf, static_cast<std::size_t>(n));
  }
  // Only the status line's number counts: "HTTP/1.1 404 Not Found" gives 404, and any other start
  // gives 0.
  const int status = in_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in_.c_str() + 9) : 0;
  in_.erase(0, end + 4);
  return status;
}

std::string LoopbackClient::ReadToEnd() {
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) in_.append(buf, static_cast<std::size_t>(n));
  return std::move(in_);
}

bool LoopbackClient::GetOk(const std::string& target) {
  return Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n") && ReadStatus() == 200;
}

std::string LoopbackClient::Pending() {
  char buf[4096];
  ssize_t n;
  // MSG_DONTWAIT takes only bytes that have already arrived.
  while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    in_.append(buf, static_cast<std::size_t>(n));
  }
  return std::move(in_);
}

int LoopbackClient::Unsent() const {
  // A connection the peer has reset sends nothing more, yet its count of bytes not taken
  // stays as the reset left it: for ever above 0.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE) {
    return 0;
  }
  int n = 0;
  // SIOCOUTQ counts bytes the peer has not yet acknowledged. A failed ioctl gives -1.
  return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace revevaz_test
