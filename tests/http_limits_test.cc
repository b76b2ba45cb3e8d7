// The HTTP layer at the limits of its process, in a server process of its own
// (tests/hostile_server.cc): out of descriptors, and out of address space while many clients
// send the largest bodies there are. Whatever the limit, the process must go on serving and
// give its memory back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_client.h"
#include "tests/station_harness.h"

namespace revevaz_test {
namespace {

// A plain GET on a new connection: the body of a 200 answer, or "" for anything else.
std::string Get(std::uint16_t port, const std::string& target) {
  LoopbackClient c(port);
  if (!c.connected() ||
      !c.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n") ||
      c.ReadStatus() != 200) {
    return "";
  }
  return c.ReadToEnd();
}

class HostileServer {
 public:
  HostileServer(const std::vector<std::string>& options, const std::string& scratch) {
    std::vector<std::string> argv = {BuildPath("test-bin/hostile_server")};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{argv, "", scratch + "/server.out", scratch + "/server.err", {}});
    WaitUntil([&] { return child_->Stdout().find('\n') != std::string::npos; });
    port_ = static_cast<std::uint16_t>(std::atoi(child_->Stdout().c_str()));
  }
  std::uint16_t port() const { return port_; }
  ChildProcess& child() { return *child_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// The server's open descriptors: number and what it names ("socket:[...]", "pipe:[...]", a path).
std::map<int, std::string> OpenDescriptors(pid_t pid) {
  namespace fs = std::filesystem;
  std::map<int, std::string> fds;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec) fds[std::atoi(it->path().filename().c_str())] = target;
  }
  return fds;
}

int Sockets(const std::map<int, std::string>& fds) {
  return static_cast<int>(std::count_if(fds.begin(), fds.end(), [](const auto& fd) {
    return fd.second.starts_with("socket:");
  }));
}

// Idle clients take every descriptor the server lets them have: the highest quarter of a small
// limit stays with the rest of the process, and clients beyond are refused until some leave.
// The log says so once for each burst of refusals (refusals less than two seconds apart), and
// the listener takes new clients again afterwards.
TEST(HttpOpenFileLimitTest, RefusalsAreLoggedOncePerRunAndServingRecovers) {
  constexpr int kLimit = 48, kReserved = 12;
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  HostileServer server({"-nofile", std::to_string(kLimit)}, tmp.path());
  ASSERT_NE(server.port(), 0) << server.child().Stderr();
  const pid_t pid = server.child().pid();
  // What the server holds for good before any client comes: its standard streams, the
  // listener and whatever its runtime keeps open.
  const std::map<int, std::string> own = OpenDescriptors(pid);
  ASSERT_EQ(Get(server.port(), "/ok"), "ok");
  const std::string kLine = "http: refusing connections: the last " + std::to_string(kReserved) +
                            " of " + std::to_string(kLimit) +
                            " descriptors are kept for other work";
  // Every number below the reserve is held, and by what stays: the server's own descriptors or
  // connections. A descriptor a thread holds only for a moment (the sanitizers' pipes, the
  // time zone file) leaves a gap once closed, which a new client would be given.
  auto below_reserve_held_for_good = [&] {
    const std::map<int, std::string> fds = OpenDescriptors(pid);
    for (int n = 0; n < kLimit - kReserved; ++n) {
      const auto it = fds.find(n);
      if (it == fds.end()) return false;
      const auto was = own.find(n);
      if (!it->second.starts_with("socket:") && (was == own.end() || was->second != it->second)) {
        return false;
      }
    }
    return true;
  };

  for (std::size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The connections of the run before (and of the request above) are all closed.
    ASSERT_TRUE(WaitUntil([&] { return Sockets(OpenDescriptors(pid)) == Sockets(own); }));
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 64; ++i) {
      idle.push_back(std::make_unique<LoopbackClient>(server.port()));
      ASSERT_TRUE(idle.back()->connected());
    }
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(server.child().Stderr(), kLine) == run; }))
        << server.child().Stderr();
    // Clients that keep their connection fill the gaps the burst left, until nothing below the
    // reserve can be freed any more; clients met with a full table are refused meanwhile.
    ASSERT_TRUE(WaitUntil([&] {
      if (below_reserve_held_for_good()) return true;
      auto filler = std::make_unique<LoopbackClient>(server.port());
      if (filler->Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n") && filler->ReadStatus() == 200) {
        idle.push_back(std::move(filler));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    })) << ::testing::PrintToString(OpenDescriptors(pid));
    // New clients keep coming and are refused at once, without a word more in the log.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(Get(server.port(), "/ok"), "") << server.child().Stderr();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(Occurrences(server.child().Stderr(), kLine), run);
    // Served again as soon as the server has seen the idle clients leave.
    idle.clear();
    EXPECT_TRUE(WaitUntil([&] { return Get(server.port(), "/ok") == "ok"; }));
    // Quiet long enough for the next failures to be a burst of their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  EXPECT_FALSE(server.child().WaitFor(std::chrono::milliseconds(0)).has_value());
}

// A hundred clients send the largest body a request may have, a JSON object of many small
// members, all at once, to a server whose address space is limited as `ulimit -v` would.
// Bodies beyond the shared budget are refused, allocations that fail become a 500 of their
// request, the process goes on, and its memory goes back near where it was.
TEST(HttpMemoryLimitTest, ParallelLargestBodiesUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot run under "
                  "an address-space limit; this test runs in the Release tree";
#else
  constexpr int kClients = 100;
  constexpr std::size_t kBodyLimit = 16u << 20;
  // Room for every client's thread stack (8 MiB each) and 256 MiB besides: enough for one or
  // two of the bodies and the arguments made of them, not for what the budget lets in.
  constexpr std::uint64_t kHeadroom = (kClients * (8ull << 20)) + (256ull << 20);
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  HostileServer server({"-address-space", std::to_string(kHeadroom)}, tmp.path());
  ASSERT_NE(server.port(), 0) << server.child().Stderr();
  ASSERT_EQ(Get(server.port(), "/ok"), "ok");
  const long long idle = std::atoll(Get(server.port(), "/rss").c_str());
  ASSERT_GT(idle, 0);

  std::string body = "{";
  for (int i = 0; body.size() < kBodyLimit - 32; ++i) body += "\"k" + std::to_string(i) + "\":1,";
  body.back() = '}';
  const std::string head =
      "POST /api/args HTTP/1.1\r\nHost: h\r\nContent-Type: "
      "application/json\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  std::vector<int> status(kClients, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      LoopbackClient c(server.port());
      if (!c.connected() || !c.Send(head)) return;
      int first = c.ReadStatus();
      status[i] = first == 100 && c.Send(body) ? c.ReadStatus() : first;
    });
  }
  for (std::thread& t : clients) t.join();

  int served = 0, refused = 0;
  for (int s : status) {
    // No answer at all only where the server had no thread for the connection, and says so;
    // "100 Continue" alone only where the request then failed and the server cut the
    // connection while the body was still coming (its 500 lost to the reset), and says so.
    EXPECT_TRUE(s == 200 || s == 500 || s == 503 || s == 0 || s == 100) << s;
    served += s == 200;
    refused += s == 503;
  }
  // Some bodies were read and served, and the budget turned the others away.
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  const std::string err = server.child().Stderr();
  EXPECT_LE(std::count(status.begin(), status.end(), 0), Occurrences(err, "http: no thread for"))
      << err;
  EXPECT_LE(std::count(status.begin(), status.end(), 100), Occurrences(err, "http: serving "))
      << err;

  EXPECT_FALSE(server.child().WaitFor(std::chrono::milliseconds(0)).has_value()) << err;
  EXPECT_EQ(Get(server.port(), "/ok"), "ok");
  long long rss = 0;
  EXPECT_TRUE(WaitUntil([&] {
    rss = std::atoll(Get(server.port(), "/rss").c_str());
    // A failure report on the way reads the executable's debug information once and keeps
    // it; that aside, nothing of the bodies or their arguments may stay.
    return rss > 0 && rss < idle + (128ll << 20);
  })) << "resident "
      << (rss >> 20) << " MiB, idle " << (idle >> 20) << " MiB";
#endif
}

}  // namespace
}  // namespace revevaz_test
