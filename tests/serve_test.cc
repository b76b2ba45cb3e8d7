// Start-ups that reach serving: a station on a free port beside the rozize stand-in, and a
// station whose port is taken. Each test kills only the processes it started.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/station_harness.h"

namespace revevaz_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kUser[] = "station-test";
constexpr char kPassword[] = "Pw-7f3c9a1e-never-shown";

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    // The settings live in site/, the station runs from elsewhere/: relative settings must
    // resolve against the settings file's folder, not the working directory.
    std::filesystem::create_directories(tmp_ / "site");
    std::filesystem::create_directories(tmp_ / "elsewhere");
    ASSERT_TRUE(IsDir(tmp_ / "site") && IsDir(tmp_ / "elsewhere"));
  }

  Settings SiteSettings(const std::string& rozize_path) {
    Settings s;
    s.Set("port", std::to_string(port_))
        .Set("work_dir", "data")
        .Set("storage", "store")
        .Set("pipeline", PipelineWithNodes({1, 2}))
        .Set("rozize", rozize_path);
    return s;
  }

  std::unique_ptr<ChildProcess> StartStation(const Settings& s) {
    WriteFile(tmp_ / "site/settings.yaml", s.Render());
    return StartRevevaz({"-config", "../site/settings.yaml"}, tmp_.path(), tmp_ / "elsewhere");
  }

  // Everything the station wrote: its console and every file of its log folder.
  std::string StationOutputs(const ChildProcess& station) {
    std::string all = station.Stdout() + station.Stderr();
    for (const std::string& f : FilesUnder(tmp_ / "site/logs")) all += ReadFile(f);
    return all;
  }

  TempDir tmp_;
  std::uint16_t port_ = 0;
};

TEST_F(ServeTest, StartsServesAndLogsIn) {
  RozizeStandIn rozize(tmp_.path(), FreePort(), kUser, kPassword);
  ASSERT_TRUE(rozize.started()) << rozize.Output();
  std::unique_ptr<ChildProcess> station = StartStation(SiteSettings(rozize.settings_path()));

  const std::string site = tmp_ / "site";
  const std::string hint = "HINT: logging to '" + site + "/logs'";
  const std::string http = "Starting HTTP server on port " + std::to_string(port_) +
                           " (version: " REVEVAZ_EXPECTED_VERSION ")";
  const std::string page =
      "HLS test page: http://localhost:" + std::to_string(port_) + "/vod/index.html";
  const std::string udp = "Starting UDP file server on port " + std::to_string(port_) +
                          " (version: " REVEVAZ_EXPECTED_VERSION ")";
  const std::size_t expected_size = hint.size() + http.size() + page.size() + udp.size() + 4;
  // Stop waiting early if the station has ended: the comparison below then shows why.
  WaitUntil([&] {
    return station->Stdout().size() >= expected_size ||
           station->WaitFor(std::chrono::milliseconds(0)).has_value();
  });
  ASSERT_EQ(station->WaitFor(std::chrono::milliseconds(0)), std::nullopt)
      << station->Stdout() << station->Stderr();
  // The file receiver's line comes from a task of its own: anywhere after the hint.
  std::vector<std::string> lines = Lines(station->Stdout());
  ASSERT_EQ(lines.size(), 4u) << station->Stdout();
  EXPECT_EQ(lines[0], hint);
  const auto udp_line = std::find(lines.begin(), lines.end(), udp);
  ASSERT_NE(udp_line, lines.end()) << station->Stdout();
  lines.erase(udp_line);
  EXPECT_THAT(lines, ElementsAre(hint, http, page));

  std::string answer;
  ASSERT_TRUE(WaitUntil([&] { return !(answer = HttpGet(port_, "/")).empty(); }))
      << station->Stderr();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 "));

  ASSERT_TRUE(WaitUntil([&] {
    return rozize.Record().find("\"event\": \"login\", \"ok\": true, \"user\": \"" +
                                std::string(kUser) + "\"") != std::string::npos;
  })) << rozize.Record();

  for (const char* dir : {"data/upl", "data/vod", "store/queue", "store/error", "logs"}) {
    EXPECT_TRUE(IsDir(site + "/" + dir)) << dir;
  }
  EXPECT_FALSE(IsDir(tmp_ / "elsewhere/data"));
  EXPECT_FALSE(IsDir(tmp_ / "elsewhere/logs"));

  EXPECT_EQ(station->WaitFor(std::chrono::milliseconds(0)), std::nullopt) << "still serving";
  station->Stop();
  EXPECT_EQ(station->Stderr(), "");
  EXPECT_THAT(StationOutputs(*station), Not(HasSubstr(kPassword)));
}

// A refused login is reported into the log, but the password it sent appears nowhere.
TEST_F(ServeTest, RefusedLoginNeverShowsThePassword) {
  RozizeStandIn rozize(tmp_.path(), FreePort(), kUser, "the-right-one");
  ASSERT_TRUE(rozize.started()) << rozize.Output();
  std::string station_rozize = tmp_ / "station-rozize.yaml";
  std::uint16_t rozize_port = 0;
  for (const std::string& line : Lines(ReadFile(rozize.settings_path()))) {
    if (line.rfind("port: ", 0) == 0) rozize_port = std::stoi(line.substr(6));
  }
  WriteRozizeSettings(station_rozize, rozize_port, kUser, kPassword);
  std::unique_ptr<ChildProcess> station = StartStation(SiteSettings(station_rozize));

  ASSERT_TRUE(WaitUntil([&] { return rozize.Record().find("\"ok\": false") != std::string::npos; }))
      << rozize.Record() << station->Stderr();
  // The failure report goes into the main log once the exchange has been trapped.
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(tmp_ / "site/logs/log").empty(); }))
      << station->Stderr();
  station->Stop();
  EXPECT_THAT(StationOutputs(*station), Not(HasSubstr(kPassword)));
  EXPECT_THAT(rozize.Record(), Not(HasSubstr(kPassword)));
}

TEST_F(ServeTest, PortTakenEndsWithStatusTwo) {
  // Hold the port with a listener of our own.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  // No stand-in: the login worker's failures go to the log, not the console.
  std::unique_ptr<ChildProcess> station = StartStation(
      SiteSettings(WriteRozizeSettings(tmp_ / "rz.yaml", FreePort(), kUser, kPassword)));
  std::optional<int> status = station->WaitFor(kPatience);
  close(holder);
  ASSERT_TRUE(status.has_value()) << "the station should give up on a taken port";
  EXPECT_EQ(*status, 2);
  std::vector<std::string> err = Lines(station->Stderr());
  ASSERT_EQ(err.size(), 1u) << station->Stderr();
  EXPECT_THAT(err[0], HasSubstr(std::to_string(port_)));
  EXPECT_THAT(err[0], HasSubstr("address already in use"));
  EXPECT_THAT(station->Stdout(),
              HasSubstr("Starting HTTP server on port " + std::to_string(port_)));
  EXPECT_THAT(StationOutputs(*station), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace revevaz_test
