// The station under a small open-file limit with every HTTP descriptor it allows taken by idle
// clients: its own work (an upload, its filing, log rotation) still gets the descriptors it
// needs, and HTTP takes clients again once the idle ones leave.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/filing_site.h"

namespace revevaz_test {
namespace {

namespace fs = std::filesystem;

// A loopback connection that stays open and silent until destroyed.
class IdleClient {
 public:
  explicit IdleClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd_ >= 0) (void)::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~IdleClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  IdleClient(const IdleClient&) = delete;
  IdleClient& operator=(const IdleClient&) = delete;

 private:
  int fd_;
};

std::size_t LogArchives(const std::string& dir) {
  const std::vector<std::string> files = FilesUnder(dir);
  return std::count_if(files.begin(), files.end(),
                       [](const std::string& f) { return f.ends_with(".gz"); });
}

bool AnswersOk(std::uint16_t port) {
  return HttpGet(port, "/api/vod").starts_with("HTTP/1.1 200 ");
}

TEST(StationOpenFileLimitTest, IdleClientsLeaveDescriptorsForUploadFilingAndLogs) {
  constexpr int kOpenFiles = 200;
  // Beyond the limit itself: whatever HTTP may take, these clients take.
  constexpr int kIdleClients = 300;
  const std::string kRefusal =
      "http: refusing connections: the last 50 of 200 descriptors are kept for other work";

  FilingSite site;
  ASSERT_TRUE(site.ok());
  const std::uint16_t port = FreePort();
  Settings s;
  // Debug entries and a small split: the upload's entries rotate the main log.
  s.Set("port", std::to_string(port))
      .Set("work_dir", "data")
      .Set("storage", "store")
      .Set("pipeline", PipelineWithNodes({1}))
      .Set("rozize", WriteRozizeSettings(site.root() + "/rozize.yaml", FreePort(), "u", "p"))
      .Set("logging", "\n  debug: true\n  split: 2048\n");
  WriteFile(site.root() + "/site/settings.yaml", s.Render());
  std::unique_ptr<ChildProcess> station =
      StartRevevaz({"-config", site.root() + "/site/settings.yaml"}, site.root(),
                   site.root() + "/site", {}, kOpenFiles);
  ASSERT_TRUE(WaitUntil([&] { return AnswersOk(port); })) << station->Stderr();

  std::vector<std::unique_ptr<IdleClient>> idle;
  for (int i = 0; i < kIdleClients; ++i) idle.push_back(std::make_unique<IdleClient>(port));
  // Once HTTP has taken what it may, new clients are refused at once. (A server without a
  // reserve runs out of descriptors instead, and says so.)
  ASSERT_TRUE(WaitUntil([&] { return station->Stderr().find("http: ") != std::string::npos; }))
      << station->Stderr();
  EXPECT_FALSE(AnswersOk(port));
  const std::size_t archives = LogArchives(site.root() + "/site/logs");

  // An archive sent over the upload protocol while HTTP is saturated, then aged for the
  // scanner's next pass.
  const std::string media = "media bytes of the upload";
  const std::string name = "0123456789abcdef0123456789abcdef.tar";
  const std::string made =
      site.Tar(name, "ustar",
               {{"o/origin", media},
                {"o/url", "md5=" + site.Md5(media) + "&leapid=cam&x_shootTime=0&data_type=video"}});
  ASSERT_FALSE(made.empty());
  const std::string sent = site.root() + "/sent.tar";
  fs::rename(made, sent);
  ChildProcess tool({{UploadToolPath(), "127.0.0.1", std::to_string(port), sent, name},
                     site.root(),
                     site.root() + "/upload.out",
                     site.root() + "/upload.err",
                     {}});
  ASSERT_EQ(tool.WaitFor(kPatience), 0) << tool.Stderr() << station->Stderr();
  ASSERT_TRUE(fs::exists(site.queue() + "/" + name)) << "the upload is not queued";
  EXPECT_TRUE(site.AgedThenFiled(name, media)) << station->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return LogArchives(site.root() + "/site/logs") > archives; }))
      << "the main log was not rotated";
  // Refusals went on all along as one burst, said once.
  EXPECT_EQ(Occurrences(station->Stderr(), kRefusal), 1u) << station->Stderr();

  idle.clear();
  EXPECT_TRUE(WaitUntil([&] { return AnswersOk(port); }));
  EXPECT_FALSE(station->WaitFor(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace revevaz_test
