/*
 * Tests UdpAddr text and UdpSocket over loopback. Helpers build IPv4 and IPv6 addresses and plain
 * bound client sockets, and a fixture opens a socket on an ephemeral port beside an IPv4 client.
 * The cases cover dual-stack replies, truncation, busy ports and descriptor cleanup.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "platform/testing/fd_count.h"

namespace platform {
namespace {

UdpAddr V4(const char* ip, std::uint16_t port) {
  UdpAddr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(inet_pton(AF_INET, ip, &in->sin_addr), 1);
  a.len = sizeof *in;
  return a;
}

UdpAddr V6(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
  UdpAddr a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, ip, &in6->sin6_addr), 1);
  a.len = sizeof *in6;
  return a;
}

// A plain client socket of one family, bound to its loopback address.
struct Client {
  Fd fd;
  UdpAddr self;
  // Binding to port 0 lets the kernel choose, and getsockname then writes the chosen port into
  // self. On failure an empty Client comes back, whose invalid fd callers assert against.
  static Client Make(const UdpAddr& loopback) {
    Client c;
    c.fd = Fd(::socket(loopback.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    c.self = loopback;
    if (!c.fd.valid() ||
        ::bind(c.fd.get(), reinterpret_cast<const sockaddr*>(&c.self.storage), c.self.len) != 0) {
      return Client();
    }
    c.self.len = sizeof c.self.storage;
    ::getsockname(c.fd.get(), reinterpret_cast<sockaddr*>(&c.self.storage), &c.self.len);
    return c;
  }
  std::uint16_t port() const {
    return ntohs(reinterpret_cast<const sockaddr_in&>(self.storage).sin_port);  // same offset
  }
  // One datagram to port on this client's own loopback address.
  void SendTo(std::uint16_t to, std::string_view bytes) const {
    UdpAddr server = self;
    reinterpret_cast<sockaddr_in&>(server.storage).sin_port = htons(to);  // same offset
    ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&server.storage), server.len),
              static_cast<ssize_t>(bytes.size()));
  }
};

// A listening socket and an IPv4 client on the loopback address.
class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<UdpSocket> s = UdpSocket::Listen(0);
    ASSERT_TRUE(s.ok()) << s.error();
    socket_ = std::move(*s);
    ASSERT_NE(socket_.port(), 0);
    client_ = Client::Make(V4("127.0.0.1", 0));
    ASSERT_TRUE(client_.fd.valid());
  }
  UdpSocket socket_;
  Client client_;
};

// Binding to ::1 fails on hosts without IPv6, and the IPv6 half of the dual-stack test is then
// skipped.
bool HostHasIpv6Loopback() { return Client::Make(V6("::1", 0)).fd.valid(); }

TEST(UdpAddrTest, StringWritesGoForms) {
  struct Case {
    UdpAddr addr;
    const char* want;
  };
  // The mapped case prints as plain IPv4 without brackets, and the 2001:db8 case compresses only
  // the first zero run. The scope-1 case expects index 1 to name the interface lo.
  const Case kCases[] = {
      {V4("127.0.0.1", 24737), "127.0.0.1:24737"},
      {V4("10.1.2.3", 0), "10.1.2.3:0"},
      {V6("::1", 5), "[::1]:5"},
      {V6("::ffff:192.168.1.20", 8000), "192.168.1.20:8000"},
      {V6("2001:db8:0:0:1:0:0:1", 53), "[2001:db8::1:0:0:1]:53"},
      {V6("fe80::1", 9, 1), "[fe80::1%lo]:9"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.addr.String(), c.want);
}

TEST_F(UdpSocketTest, AnswersIpv4AndIpv6PeersOnOnePort) {
  // Listen uses SOCK_CLOEXEC, so the flag must be set on the descriptor.
  EXPECT_EQ(::fcntl(socket_.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  std::vector<UdpAddr> loopbacks = {V4("127.0.0.1", 0)};
  if (HostHasIpv6Loopback()) loopbacks.push_back(V6("::1", 0));
  for (const UdpAddr& lo : loopbacks) {
    Client c = Client::Make(lo);
    ASSERT_TRUE(c.fd.valid());
    c.SendTo(socket_.port(), "ping");
    char buf[64];
    UdpAddr from;
    Result<std::size_t> n = socket_.ReadFrom(buf, sizeof buf, &from);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(std::string(buf, *n), "ping");
    // An IPv4 client reaches the dual-stack socket as a mapped address, yet both sides print as
    // the same IPv4 text.
    EXPECT_EQ(from.String(), c.self.String()) << "the sender, IPv4 written as IPv4";
    // Replying to the received address checks that PeerFor sends it back in the socket's own
    // family.
    ASSERT_TRUE(socket_.WriteTo("pong", from).ok());
    ASSERT_EQ(::recv(c.fd.get(), buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
  }
}

TEST_F(UdpSocketTest, WriteToTakesAPlainIpv4Address) {
  ASSERT_TRUE(socket_.WriteTo("hello", V4("127.0.0.1", client_.port())).ok());
  char buf[16];
  ASSERT_EQ(::recv(client_.fd.get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(UdpSocketTest, LongerDatagramIsCutToTheBuffer) {
  std::string big(1500, '\0');
  // The bytes i*7 vary along the datagram, so the compared prefix shows exactly which bytes were
  // kept.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  client_.SendTo(socket_.port(), big);
  client_.SendTo(socket_.port(), "next");
  // 1472 is smaller than the 1500-byte datagram, which forces the cut.
  char buf[1472];
  UdpAddr from;
  Result<std::size_t> n = socket_.ReadFrom(buf, sizeof buf, &from);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1472u);
  EXPECT_EQ(std::string(buf, *n), big.substr(0, 1472));
  n = socket_.ReadFrom(buf, sizeof buf, &from);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(std::string(buf, *n), "next") << "the cut-off rest is gone, not read next";
}

TEST_F(UdpSocketTest, TakenPortIsRefusedWithGoText) {
  const std::uint16_t port = socket_.port();
  const int before = testing::OpenFdCount();
  // EADDRINUSE is not a fallback error, so Listen fails on its first bind, and the count check
  // shows it left no descriptor open.
  Result<UdpSocket> second = UdpSocket::Listen(port);
  EXPECT_EQ(second.error(),
            "listen udp :" + std::to_string(port) + ": bind: address already in use");
  EXPECT_EQ(testing::OpenFdCount(), before);

  // A plain IPv4 socket on the port takes it too.
  Client v4 = Client::Make(V4("0.0.0.0", 0));
  ASSERT_TRUE(v4.fd.valid());
  EXPECT_EQ(UdpSocket::Listen(v4.port()).error(),
            "listen udp :" + std::to_string(v4.port()) + ": bind: address already in use");
}

TEST(UdpSocketLifeTest, DestructorClosesTheSocket) {
  const int before = testing::OpenFdCount();
  std::uint16_t port = 0;
  {
    Result<UdpSocket> s = UdpSocket::Listen(0);
    ASSERT_TRUE(s.ok()) << s.error();
    port = s->port();
    // Moving keeps the same descriptor, so the moved socket reports the same port.
    UdpSocket moved = std::move(*s);
    EXPECT_EQ(moved.port(), port);
  }
  EXPECT_EQ(testing::OpenFdCount(), before);
  // The port is free again only because the descriptor was closed when the scope ended.
  Result<UdpSocket> again = UdpSocket::Listen(port);
  EXPECT_TRUE(again.ok()) << again.error();
}

}  // namespace
}  // namespace platform
