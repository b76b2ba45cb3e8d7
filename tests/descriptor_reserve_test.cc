// The station's descriptors and memory against clients that take all they can: an open-file
// limit lowered while it runs, requests whose work opens descriptors of its own, clients that
// hold large unfinished request heads, and the first client after descriptors come back.
// Each case watches the station from outside (its /proc entries, its answers, its log).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/unread_bytes.h"
#include "tests/filing_site.h"
#include "tests/loopback_client.h"

namespace revevaz_test {
namespace {

namespace fs = std::filesystem;
using platform::testing::UnreadBytesAt;

int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Gives this test process room for thousands of client sockets.
bool RaiseOwnOpenFileLimit(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  limit.rlim_cur = want;
  limit.rlim_max = std::max(limit.rlim_max, want);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A TCP listener on a free loopback port whose accept queue is full and never emptied: the
// kernel drops new connection attempts, so they hang until their caller gives up. A camera
// whose connects hang.
class HangingCamera {
 public:
  HangingCamera() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 0) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // A backlog of 0 holds one connection; with it there, the queue is full.
    filler_ = std::make_unique<LoopbackClient>(port_);
    if (!filler_->connected()) port_ = 0;
  }
  ~HangingCamera() {
    filler_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::unique_ptr<LoopbackClient> filler_;
};

// A station on a filing site, with a rozize stand-in it logs in to, debug entries logged.
class ReserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.ok());
    rozize_ = std::make_unique<RozizeStandIn>(site_.root(), FreePort(), "u", "p");
    ASSERT_TRUE(rozize_->started()) << rozize_->Output();
  }

  // Starts the station with `pipeline` as its pipeline block and, when above 0, `open_files` as
  // its limit of open files, and waits until its start-up work is done: it serves HTTP, runs
  // its camera pipeline (two programs, with their pipes and process handles) and has logged in
  // to rozize. On a busy machine the last two may come seconds after the first, and what a test
  // counts of the station at rest must include them.
  void Start(const std::string& pipeline, int open_files = 0) {
    port_ = FreePort();
    Settings s;
    s.Set("port", std::to_string(port_))
        .Set("work_dir", "data")
        .Set("storage", "store")
        .Set("pipeline", pipeline)
        .Set("rozize", rozize_->settings_path())
        .Set("logging", "\n  debug: true\n");
    WriteFile(site_.root() + "/site/settings.yaml", s.Render());
    station_ = StartRevevaz({"-config", site_.root() + "/site/settings.yaml"}, site_.root(),
                            site_.root() + "/site", {}, open_files);
    ASSERT_TRUE(WaitUntil([&] { return AnswersOk(); })) << station_->Stderr();
    ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(station_->pid()).size() >= 2; }))
        << station_->Stderr();
    ASSERT_TRUE(WaitUntil([&] {
      return rozize_->Record().find("\"event\": \"login\", \"ok\": true") != std::string::npos;
    })) << rozize_->Output();
  }

  bool AnswersOk() { return HttpGet(port_, "/api/vod").starts_with("HTTP/1.1 200 "); }

  // Sends an archive named `name` over the upload protocol: whether the sender succeeded and
  // the archive reached the queue.
  ::testing::AssertionResult Upload(const std::string& name, const std::string& media) {
    const std::string made = site_.Tar(
        name, "ustar",
        {{"o/origin", media},
         {"o/url", "md5=" + site_.Md5(media) + "&leapid=cam&x_shootTime=0&data_type=video"}});
    if (made.empty()) return ::testing::AssertionFailure() << "tar failed";
    const std::string sent = site_.root() + "/" + name;
    fs::rename(made, sent);
    ChildProcess tool({{UploadToolPath(), "127.0.0.1", std::to_string(port_), sent, name},
                       site_.root(),
                       site_.root() + "/upload.out",
                       site_.root() + "/upload.err",
                       {}});
    if (tool.WaitFor(kPatience) != 0) {
      return ::testing::AssertionFailure() << "upload failed: " << tool.Stderr();
    }
    if (!fs::exists(site_.queue() + "/" + name)) {
      return ::testing::AssertionFailure() << "the upload is not queued";
    }
    return ::testing::AssertionSuccess();
  }

  // Fills HTTP with idle clients until new ones are refused: a refusal counts once it is seen
  // twice in a row (a descriptor the station holds for a moment may leave a gap below the
  // reserve, which the next client fills and keeps).
  void Saturate(std::vector<std::unique_ptr<LoopbackClient>>* idle, int at_most) {
    for (int refused = 0, i = 0; refused < 2 && i < at_most; ++i) {
      auto c = std::make_unique<LoopbackClient>(port_);
      if (c->connected() && c->GetOk("/api/vod")) {
        idle->push_back(std::move(c));
        refused = 0;
      } else {
        ++refused;
      }
    }
  }

  FilingSite site_;
  std::unique_ptr<RozizeStandIn> rozize_;
  std::unique_ptr<ChildProcess> station_;
  std::uint16_t port_ = 0;
};

// An operator lowers the open-file limit of the running station; idle clients then take every
// descriptor HTTP may have. The reserve follows the new limit: an upload still completes and
// is filed.
TEST_F(ReserveTest, LimitLoweredWhileRunningKeepsTheReserve) {
  ASSERT_NO_FATAL_FAILURE(Start(PipelineWithNodes({1})));
  ChildProcess prlimit({{"prlimit", "--pid", std::to_string(station_->pid()), "--nofile=200:200"},
                        site_.root(),
                        site_.root() + "/prlimit.out",
                        site_.root() + "/prlimit.err",
                        {}});
  ASSERT_EQ(prlimit.WaitFor(kPatience), 0) << prlimit.Stderr();

  std::vector<std::unique_ptr<LoopbackClient>> idle;
  Saturate(&idle, 300);
  ASSERT_FALSE(AnswersOk());
  EXPECT_NE(station_->Stderr().find("http: refusing connections: the last 50 of 200 descriptors "
                                    "are kept for other work"),
            std::string::npos)
      << station_->Stderr();

  const std::string media = "media bytes of the upload";
  const std::string name = "0123456789abcdef0123456789abcdef.tar";
  ASSERT_TRUE(Upload(name, media)) << station_->Stderr();
  EXPECT_TRUE(site_.AgedThenFiled(name, media)) << station_->Stderr();
  idle.clear();
  EXPECT_TRUE(WaitUntil([&] { return AnswersOk(); }));
}

// Many viewers start video on demand for a camera whose connects hang, each start holding a
// test connection for up to 5 s, while the station runs under a small limit. Those tests stay
// out of the reserve: an upload completes meanwhile.
TEST_F(ReserveTest, VodStartsAgainstAHangingCameraLeaveTheReserve) {
  constexpr int kOpenFiles = 200;
  constexpr int kViewers = 140;
  // More than the station's own work takes of the reserve at once here (an upload, logs, a
  // call-trace report).
  constexpr int kOwnWork = 16;
  HangingCamera camera;
  ASSERT_NE(camera.port(), 0);
  const std::string pipeline = "\n  port: " + std::to_string(FreePort()) +
                               "\n  cameras:\n    - node: 1\n      name: hanging\n"
                               "      url: rtsp://127.0.0.1:" +
                               std::to_string(camera.port()) + "/live\n";
  ASSERT_NO_FATAL_FAILURE(Start(pipeline, kOpenFiles));

  // Each viewer starts again as soon as its start is answered, so the tests go on for as long
  // as the upload takes. Meanwhile the station's descriptors are counted over and over: the
  // most seen must leave the reserve to the station's own work.
  std::atomic<bool> stop{false};
  std::atomic<int> unreachable{0};
  std::atomic<int> most{0};
  std::thread counter([&] {
    while (!stop) {
      most = std::max(most.load(), OpenDescriptors(station_->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.emplace_back([&] {
      while (!stop) {
        if (HttpGet(port_, "/api/vod/1").find("无法连通") != std::string::npos) ++unreachable;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // Viewers and their tests have taken every descriptor outside the reserve, and the first
  // starts have been answered: tests are under way all along now.
  EXPECT_TRUE(WaitUntil([&] {
    return unreachable > 0 && OpenDescriptors(station_->pid()) >= kOpenFiles * 3 / 4;
  })) << OpenDescriptors(station_->pid());
  EXPECT_TRUE(Upload("0123456789abcdef0123456789abcdef.tar", "media bytes"))
      << station_->Stderr();
  stop = true;
  for (std::thread& t : viewers) t.join();
  counter.join();
  EXPECT_LT(most.load(), kOpenFiles - kOwnWork);
  // The starts were answered as the camera deserves.
  EXPECT_GT(unreachable.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return AnswersOk(); }));
  EXPECT_FALSE(station_->WaitFor(std::chrono::milliseconds(0)).has_value());
}

// The wait for what clients sent to reach the station ends for a client whose connection the
// station reset (a refused client it stopped lingering for): its bytes will never be taken, yet
// the kernel's count of them stays.
TEST(LoopbackClientTest, ResetConnectionHoldsNothingUnsent) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
  LoopbackClient client(ntohs(a.sin_port));
  ASSERT_TRUE(client.connected());
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // More than both sides' buffers hold, the server reading nothing.
  const std::string chunk(1 << 16, 'x');
  while (::send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  ASSERT_GT(client.Unsent(), 0);
  ::close(accepted);  // with bytes unread: the connection is reset
  ::close(listener);
  EXPECT_TRUE(WaitUntil([&] { return client.Unsent() == 0; }, std::chrono::seconds(10)))
      << client.Unsent() << " bytes still counted as unsent";
}

// Two thousand clients each send a request head of about 1 MB (17 fields of 60,000 bytes,
// each under the field limit) without its final blank line, and wait. The heads held share
// one budget: those beyond it are answered 431 and closed, and the station stays within
// about 100 MB of where it was idle. Once the clients leave, it answers again.
TEST_F(ReserveTest, UnfinishedRequestHeadsShareOneBudget) {
  constexpr int kClients = 2000;
  constexpr long long kGrowthKiB = 100 << 10;
  ASSERT_TRUE(RaiseOwnOpenFileLimit(kClients * 2 + 1024));
  ASSERT_NO_FATAL_FAILURE(Start(PipelineWithNodes({1})));
  const long long idle = StatusKiB(station_->pid(), "VmRSS");
  ASSERT_GT(idle, 0);

  std::string head = "GET /api/vod HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 17; ++i) {
    head += "X-Fill-" + std::to_string(i) + ": " + std::string(60000, 'a' + i) + "\r\n";
  }
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(port_));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // A head refused meanwhile may find its connection closed: that is an answer too.
    (void)clients.back()->Send(head);
  }
  // Everything sent has reached the station and been read by it. (A station that holds every
  // head reads two gigabytes first.)
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto& c) { return c->Unsent() <= 0; }) &&
               !UnreadBytesAt(port_);
      },
      5 * kPatience));
  const long long held = StatusKiB(station_->pid(), "VmRSS");
  int too_large = 0;
  for (const auto& c : clients) too_large += c->Pending().starts_with("HTTP/1.1 431 ");
  EXPECT_GT(too_large, 0);
#if defined(__SANITIZE_ADDRESS__)
  (void)held;
  (void)kGrowthKiB;
  std::cerr << "resident size not checked: AddressSanitizer keeps freed memory in quarantine; "
               "the bound is checked in the Release tree\n";
#else
  EXPECT_LE(held - idle, kGrowthKiB) << "idle " << idle << " KiB, with the heads " << held
                                     << " KiB";
#endif
  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return AnswersOk(); }));
  EXPECT_FALSE(station_->WaitFor(std::chrono::milliseconds(0)).has_value());
}

// Slow clients each hold an unfinished head of exactly 1 MiB until one of them no longer fits
// the heads' shared budget (32 MiB). Small requests whose heads reach the station in two reads
// are served all the same: what others hold takes nothing from a head of a few kilobytes.
TEST_F(ReserveTest, HeadsInTwoReadsAreServedWhileOthersHoldTheHeadBudget) {
  constexpr std::size_t kHeld = 1u << 20;
  constexpr int kHolders = 33;
  ASSERT_NO_FATAL_FAILURE(Start(PipelineWithNodes({1})));
  std::string filler = "GET /api/vod HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; filler.size() < kHeld; ++i) {
    filler += "X-Fill-" + std::to_string(i) + ": " + std::string(60000, 'a' + i) + "\r\n";
  }
  filler.resize(kHeld);
  std::vector<std::unique_ptr<LoopbackClient>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<LoopbackClient>(port_));
    ASSERT_TRUE(holders.back()->connected()) << i;
    (void)holders.back()->Send(filler);  // the one refused may find its connection closed
    // Each head is read whole before the next comes, so that no two race for the last bytes.
    ASSERT_TRUE(WaitUntil([&] { return holders.back()->Unsent() <= 0 && !UnreadBytesAt(port_); }));
  }
  std::vector<std::string> answers(kHolders);
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < kHolders; ++i) answers[i] += holders[i]->Pending();
    return std::any_of(answers.begin(), answers.end(),
                       [](const std::string& a) { return a.starts_with("HTTP/1.1 431 "); });
  })) << "the budget was never reached";

  std::string browser =
      "GET /api/vod HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: keep-alive\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36\r\nAccept: application/json, text/plain, */*\r\n"
      "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\n"
      "Referer: http://127.0.0.1:8080/\r\nCookie: session=";
  browser += std::string(1600 - browser.size() - 4, 'c') + "\r\n\r\n";
  struct InTwoReads {
    std::string head;
    std::size_t first;  // the bytes of the first read
  };
  const InTwoReads requests[] = {
      {"GET /api/vod HTTP/1.1\r\nHost: h\r\n\r\n", 1},  // "G", then the rest
      {"GET /api/vod HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\n\r\n", 30},  // 60 bytes
      {browser, browser.size() / 2},
  };
  for (const InTwoReads& r : requests) {
    SCOPED_TRACE(::testing::Message() << r.head.size() << " bytes, " << r.first << " first");
    LoopbackClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(r.head.substr(0, r.first)));
    ASSERT_TRUE(WaitUntil([&] { return !UnreadBytesAt(port_); }));
    (void)client.Send(r.head.substr(r.first));  // a refused head finds its connection closing
    EXPECT_EQ(client.ReadStatus(), 200);
  }
  EXPECT_FALSE(station_->WaitFor(std::chrono::milliseconds(0)).has_value());
}

// Idle clients exhaust the descriptors HTTP may have and then all leave. The listener's
// pending accept may hold a number inside the reserve from the time of exhaustion; the first
// new client is still served.
TEST_F(ReserveTest, FirstClientAfterExhaustionIsServed) {
  constexpr int kOpenFiles = 256;
  ASSERT_NO_FATAL_FAILURE(Start(PipelineWithNodes({1}), kOpenFiles));
  const int at_rest = OpenDescriptors(station_->pid());
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  Saturate(&idle, 400);
  ASSERT_FALSE(AnswersOk());
  idle.clear();
  // The connection threads have seen their clients leave and closed their sockets.
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(station_->pid()) <= at_rest + 8; }))
      << OpenDescriptors(station_->pid()) << " open, " << at_rest << " at rest";
  LoopbackClient first(port_);
  ASSERT_TRUE(first.connected());
  EXPECT_TRUE(first.GetOk("/api/vod")) << station_->Stderr();
}

}  // namespace
}  // namespace revevaz_test
