/*
 * Implements the UDP socket. Listen opens one dual-stack IPv6 socket, or an IPv4 socket when the
 * host lacks IPv6, and records its family. WriteTo passes each peer through PeerFor to match that
 * family, and ReadFrom fills a UdpAddr with the raw sender. AddrText turns any socket address into
 * Go-style text for UdpAddr::String and the error messages.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipnet.h"
#include "platform/path.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// "1.2.3.4:5", "[::1]:5", "[fe80::1%eth0]:5"; IPv4-mapped IPv6 written as IPv4.
std::string AddrText(const sockaddr* sa) {
  IPAddr ip;
  std::uint16_t port = 0;
  std::string zone;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &in->sin_addr, 4);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    port = ntohs(in6->sin6_port);
    char name[IF_NAMESIZE];
    if (in6->sin6_scope_id != 0) {
      // A scope with no known interface is written as its number, so the zone is never dropped.
      zone = if_indextoname(in6->sin6_scope_id, name) != nullptr
                 ? std::string(name)
                 : std::to_string(in6->sin6_scope_id);
    }
  } else {
    return "<nil>";
  }
  std::string host = ip.String();
  if (!zone.empty()) host += "%" + zone;
  // Only non-IPv4 hosts get brackets, which keeps the port separable from the colons of an IPv6
  // address.
  if (!ip.Is4()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// to, in the family of a socket of family (IPv4 peers of an IPv6 socket as mapped addresses,
// mapped peers of an IPv4 socket as IPv4).
socklen_t PeerFor(const UdpAddr& to, int family, sockaddr_storage* out) {
  *out = to.storage;
  const sa_family_t have = to.storage.ss_family;
  if (family == AF_INET6 && have == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(to.storage);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = in.sin_port;
    in6.sin6_addr.s6_addr[10] = in6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6.sin6_addr.s6_addr[12], &in.sin_addr, 4);
    std::memcpy(out, &in6, sizeof in6);
    return sizeof in6;
  }
  if (family == AF_INET && have == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(to.storage);
    // For an IPv4 socket only mapped addresses are converted; any other IPv6 peer passes through
    // unchanged.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = in6.sin6_port;
      std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
      std::memcpy(out, &in, sizeof in);
      return sizeof in;
    }
  }
  return to.len;
}

}  // namespace

std::string UdpAddr::String() const {
  return AddrText(reinterpret_cast<const sockaddr*>(&storage));
}

Result<UdpSocket> UdpSocket::Listen(std::uint16_t port) {
  const std::string where = "listen udp :" + std::to_string(port) + ": ";
  // One IPv6 socket takes IPv4 too; a host without IPv6 refuses the socket or the address.
  Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.valid()) {
    // IPV6_V6ONLY must be cleared before bind so that the one socket also receives IPv4 traffic as
    // mapped addresses.
    const int off = 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return Fail(where + "setsockopt: " + ErrnoText(errno));
    }
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
      return UdpSocket(std::move(fd), AF_INET6);
    }
    // Only these two errors mean the host lacks IPv6 and fall through to IPv4; EADDRINUSE and
    // every other error fail here.
    if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) {
      return Fail(where + "bind: " + ErrnoText(errno));
    }
  } else if (errno != EAFNOSUPPORT) {
    return Fail(where + "socket: " + ErrnoText(errno));
  }
  fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(where + "socket: " + ErrnoText(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return Fail(where + "bind: " + ErrnoText(errno));
  }
  return UdpSocket(std::move(fd), AF_INET);
}

std::string UdpSocket::LocalText() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "<nil>";
  return AddrText(reinterpret_cast<const sockaddr*>(&local));
}

std::uint16_t UdpSocket::port() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  // Any other family is read as sockaddr_in6, and a getsockname failure gives 0.
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
}

Result<std::size_t> UdpSocket::ReadFrom(char* buf, std::size_t n, UdpAddr* from) const {
  for (;;) {
    // recvfrom overwrites len with the sender's size, so it is reset before each try.
    from->len = sizeof from->storage;
    // Without MSG_TRUNC the count is what was stored: a longer datagram is cut to n.
    const ssize_t got =
        ::recvfrom(fd_.get(), buf, n, 0, reinterpret_cast<sockaddr*>(&from->storage), &from->len);
    // Zero is a valid count: an empty datagram.
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal interrupting the wait retries, and any other error ends the read.
    if (errno != EINTR) return Fail("read udp " + LocalText() + ": recvfrom: " + ErrnoText(errno));
  }
}

Status UdpSocket::WriteTo(std::string_view bytes, const UdpAddr& to) const {
  sockaddr_storage peer;
  // The conversion is done once, outside the retry loop.
  const socklen_t len = PeerFor(to, family_, &peer);
  for (;;) {
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    if (::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&peer), len) >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return Fail("write udp " + LocalText() + "->" + to.String() +
                  ": sendto: " + ErrnoText(errno));
    }
  }
}

}  // namespace platform
