#ifndef PLATFORM_UDP_CLIENT_H_
#define PLATFORM_UDP_CLIENT_H_

// The sending side of a UDP exchange: one socket connected to one peer, which sends datagrams
// and waits a limited time for an answer. Used by the upload sender and the tests; the
// service's own socket is UdpSocket (net.h). Error texts follow Go's net package.
//
// Move-only; one thread may receive while another sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace platform {

class UdpClient {
 public:
  UdpClient() = default;
  // Resolves host (a name, an IPv4 or IPv6 literal) and connects a socket to the first address
  // of port; an ephemeral local port is taken.
  static Result<UdpClient> Dial(const std::string& host, std::uint16_t port);

  Status Send(std::string_view bytes) const;
  // One datagram of the peer (cut to n bytes), or nothing when none came within limit.
  Result<std::optional<std::size_t>> Receive(char* buf, std::size_t n,
                                             std::chrono::milliseconds limit) const;
  // Asks the kernel for a receive buffer of this many bytes (best effort).
  void SetReceiveBuffer(int bytes) const;

  int fd() const { return fd_.get(); }

 private:
  explicit UdpClient(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace platform

#endif  // PLATFORM_UDP_CLIENT_H_
