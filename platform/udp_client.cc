/*
 * Resolves a host and connects one datagram socket to the first address that accepts it, then
 * sends and receives on that connected socket. Dial walks the getaddrinfo list and keeps only the
 * last socket or connect error for its message. Send retries when interrupted. Receive waits with
 * poll against a fixed deadline and recomputes the remaining wait on each pass, so retries do not
 * stretch the limit.
 */
#include "platform/udp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

namespace {

std::string Reason(int err) { return std::strerror(err); }

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

}  // namespace

Result<UdpClient> UdpClient::Dial(const std::string& host, std::uint16_t port) {
  const std::string where = "dial udp " + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // getaddrinfo reports failure through its return code, not errno, which is why gai_strerror
  // renders it.
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return Fail(where + ": lookup " + host + ": " + gai_strerror(rc));
  // Owning the list frees it on every return, including the successful return from inside the
  // loop.
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  std::string last = "no address";
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
    Fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = "socket: " + Reason(errno);
      continue;
    }
    // For UDP, connect only fixes the peer address and exchanges no packet, so a peer that is not
    // listening shows up later as ECONNREFUSED in Receive.
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = "connect: " + Reason(errno);
      continue;
    }
    return UdpClient(std::move(fd));
  }
  return Fail(where + ": " + last);
}

Status UdpClient::Send(std::string_view bytes) const {
  for (;;) {
    const ssize_t n = send(fd_.get(), bytes.data(), bytes.size(), 0);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return Fail("write udp: " + Reason(errno));
  }
}

Result<std::optional<std::size_t>> UdpClient::Receive(char* buf, std::size_t n,
                                                      std::chrono::milliseconds limit) const {
  pollfd p{fd_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A remainder that went negative after a late wakeup is passed as zero, which makes poll
    // return at once.
    const int ready = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail("poll: " + Reason(errno));
    if (ready == 0) return std::optional<std::size_t>();
    // MSG_TRUNC makes recv report the datagram's full length even when it exceeds n, so the result
    // is clamped: a 1500-byte datagram read with n = 512 reports 512.
    const ssize_t got = recv(fd_.get(), buf, n, MSG_TRUNC);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A refused earlier send shows up here: the peer is not listening (yet).
    if (got < 0 && errno == ECONNREFUSED) {
      if (std::chrono::steady_clock::now() >= deadline) return std::optional<std::size_t>();
      continue;
    }
    if (got < 0) return Fail("read udp: " + Reason(errno));
    return std::optional<std::size_t>(std::min(static_cast<std::size_t>(got), n));
  }
}

void UdpClient::SetReceiveBuffer(int bytes) const {
  (void)setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace platform
