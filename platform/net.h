#ifndef PLATFORM_NET_H_
#define PLATFORM_NET_H_

// Sockets: the UDP socket of the file receiver and the TCP connect of the camera probes.
// Error texts follow Go's net package: "listen udp :24737: bind: address already in use",
// "dial tcp 127.0.0.1:554: connect: connection refused", "dial tcp 10.0.0.9:554: i/o timeout".

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace platform {

// A UDP peer address, IPv4 or IPv6. A plain value type.
struct UdpAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  // "1.2.3.4:5" or "[::1]:5"; an IPv4-mapped IPv6 address is written as IPv4.
  std::string String() const;
};

// One UDP socket bound to a port on all interfaces, IPv4 and IPv6 alike (an IPv6 socket
// with IPV6_V6ONLY off, or IPv4 only where the host has no IPv6). One thread may read while
// another writes. Move-only; the destructor closes.
class UdpSocket {
 public:
  UdpSocket() = default;
  static Result<UdpSocket> Listen(std::uint16_t port);

  // Reads one datagram into buf: its length, cut to n when it was longer (the rest is lost).
  // Failure: "read udp <local>: recvfrom: <reason>".
  Result<std::size_t> ReadFrom(char* buf, std::size_t n, UdpAddr* from) const;
  // Sends one datagram; an IPv4 peer is reached through the IPv6 socket as its mapped address.
  // Failure: "write udp <local>-><peer>: sendto: <reason>".
  Status WriteTo(std::string_view bytes, const UdpAddr& to) const;

  std::uint16_t port() const;  // the bound port (useful after Listen(0))
  int fd() const { return fd_.get(); }

 private:
  UdpSocket(Fd fd, int family) : fd_(std::move(fd)), family_(family) {}
  std::string LocalText() const;
  Fd fd_;
  int family_ = AF_INET6;
};

// Connects to "host:port" (names through the system resolver; "[v6]:port" for IPv6 literals)
// within limit, trying each resolved address in turn within the one limit (each gets an
// equal share of what is left, at least 2 s or all of it). A limit of 0 or less sets none.
// The connected descriptor is blocking and close-on-exec. Failures: "dial tcp <addr>:
// connect: <reason>", "dial tcp <addr>: i/o timeout", "dial tcp: lookup <host>: no such
// host", "dial tcp: address <text>: missing port in address"; with several addresses, the
// first one's failure. On a thread serving a client (platform/descriptor_reserve.h), a
// socket that finds only the descriptor reserve free fails with "socket: too many open files".
Result<Fd> DialTcp(std::string_view host_port, std::chrono::milliseconds limit);

}  // namespace platform

#endif  // PLATFORM_NET_H_
