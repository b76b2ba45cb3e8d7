/*
 * Dials real loopback listeners: a numeric address and a resolved name both connect and come back
 * blocking and close-on-exec, failures read as Go's dial texts without leaving a descriptor open,
 * and a connect that gets no answer ends at the limit.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/net.h"
#include "platform/testing/fd_count.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A TCP listener on 127.0.0.1 with the given backlog; port() after Make.
struct Listener {
  Fd fd;
  std::uint16_t port = 0;
  // Binds to port 0 so the kernel picks a free port, then reads it back with getsockname; on any
  // failure it returns a Listener whose fd is invalid, which each test asserts against.
  static Listener Make(int backlog) {
    Listener l;
    l.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!l.fd.valid() || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(l.fd.get(), backlog) != 0 ||
        ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return Listener();
    }
    l.port = ntohs(a.sin_port);
    return l;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(DialTcpTest, ConnectsToAListeningPort) {
  Listener l = Listener::Make(16);
  ASSERT_TRUE(l.fd.valid());
  // localhost is not a numeric address, so it takes the resolver path on a helper thread.
  for (const std::string& target : {l.Addr(), "localhost:" + std::to_string(l.port)}) {
    SCOPED_TRACE(target);
    Result<Fd> c = DialTcp(target, milliseconds(5000));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(::fcntl(c->get(), F_GETFL) & O_NONBLOCK, 0) << "handed over blocking";
    EXPECT_EQ(::fcntl(c->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_TRUE(c->WriteAll("x").ok());
  }
}

TEST(DialTcpTest, FailuresReadAsGosWithoutLeaks) {
  std::uint16_t closed = 0;
  {
    Listener gone = Listener::Make(1);
    ASSERT_TRUE(gone.fd.valid());
    closed = gone.port;
  }
  const std::string port = std::to_string(closed);
  struct Case {
    std::string target;
    std::string error;
  };
  const Case kCases[] = {
      {"127.0.0.1:" + port, "dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"127.0.0.1:no-such-service", "dial tcp: lookup tcp/no-such-service: unknown port"},
  };
  // Counted around all the cases, so a socket left open by any failed dial shows in the
  // difference.
  const int before = testing::OpenFdCount();
  for (const Case& c : kCases) {
    Result<Fd> r = DialTcp(c.target, milliseconds(5000));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(testing::OpenFdCount(), before);
}

TEST(DialTcpTest, LimitIsHonouredWhenNoAnswerComes) {
  // A listener with a full backlog drops new connection requests, so a connect hangs: a
  // blackhole that never leaves this machine. Connects are held until one hangs.
  Listener l = Listener::Make(0);
  ASSERT_TRUE(l.fd.valid());
  const milliseconds limit(300);
  std::vector<Fd> held;
  bool timed_out = false;
  // Successful connects are kept in held so the backlog stays full; the loop ends at the first
  // timeout or after eight tries.
  for (int i = 0; i < 8 && !timed_out; ++i) {
    const Clock::time_point start = Clock::now();
    Result<Fd> r = DialTcp(l.Addr(), limit);
    const auto took = Clock::now() - start;
    if (r.ok()) {
      held.push_back(std::move(*r));
      continue;
    }
    timed_out = true;
    EXPECT_EQ(r.error(), "dial tcp " + l.Addr() + ": i/o timeout");
    // With one address, PartialDeadline divides 300 ms by 1 and, being under the 2 s minimum,
    // keeps min(300 ms, 2 s), so the attempt gets the whole limit.
    EXPECT_GE(took, limit) << "gave up before the limit";
    // The kernel alone would keep trying for minutes; the bound is generous on purpose.
    EXPECT_LT(took, std::chrono::seconds(30)) << "the limit was not applied";
  }
  EXPECT_TRUE(timed_out) << "the backlog never filled";
}

}  // namespace
}  // namespace platform
