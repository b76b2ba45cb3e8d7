#include "station/vod.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/testing/capturing_writer.h"
#include "trisk/trisk.h"

namespace station {
namespace {

TEST(PullerCommandTest, ReadsTheCameraOverTcpAndSendsRawFramesToTheForwarder) {
  CameraInfo camera;
  camera.URL = "rtsp://cam.local:8554/live stream";
  const std::vector<std::string> want = {"ffmpeg",
                                         "-rtsp_transport",
                                         "tcp",
                                         "-rtsp_flags",
                                         "prefer_tcp",
                                         "-fflags",
                                         "nobuffer",
                                         "-thread_queue_size",
                                         "1024",
                                         "-analyzeduration",
                                         "1000000",
                                         "-i",
                                         "rtsp://cam.local:8554/live stream",
                                         "-r",
                                         "25",
                                         "-s",
                                         "1280x720",
                                         "-pix_fmt",
                                         "rgb24",
                                         "-f",
                                         "rawvideo",
                                         "tcp://127.0.0.1:12345"};
  EXPECT_EQ(PullerCommand(camera, 12345), want);
  EXPECT_EQ(want.size(), 22u);  // the program and its 21 arguments
}

TEST(IsPullerTest, NameAndJoinedCommandLine) {
  // The HLS encoder's command line, which must never be taken for a puller.
  const std::vector<std::string> encoder = {
      "ffmpeg", "-f", "rawvideo", "-i", "-", "-f", "hls", "/srv/work/vod/stream.m3u8"};
  struct Case {
    const char* what;
    platform::ProcEntry process;
    bool puller;
  };
  const Case cases[] = {
      {"a puller", {1, "ffmpeg", PullerCommand(CameraInfo{}, 12345)}, true},
      {"name containing ffmpeg", {2, "my-ffmpeg-2", {"x", "tcp://127.0.0.1:9"}}, true},
      {"url split across arguments", {3, "ffmpeg", {"tcp://127.0.0.1", ":9"}}, false},
      {"url made by the joining blank", {4, "ffmpeg", {"tcp://127.0.0.1:", ""}}, true},
      {"the HLS encoder", {5, "ffmpeg", encoder}, false},
      {"another program with the url", {6, "python3", {"tcp://127.0.0.1:9"}}, false},
      {"a kernel thread", {7, "kffmpegd", {}}, false},
      {"another address", {8, "ffmpeg", {"tcp://127.0.0.2:9"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPuller(c.process), c.puller) << c.what;
  }
}

// A TCP listener on a free loopback port; the port stays closed once the listener is gone.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(IsConnectedTest, ConnectsToTheUrlsHost) {
  Listener up;
  Listener down;
  ASSERT_NE(up.port(), 0);
  ASSERT_NE(down.port(), 0);
  down.Close();
  const std::string up_port = std::to_string(up.port());
  struct Case {
    std::string url;
    bool connected;
  };
  const Case cases[] = {
      {"rtsp://127.0.0.1:" + up_port + "/stream", true},
      {"rtsp://user:secret@127.0.0.1:" + up_port + "/stream", true},
      {"rtsp://localhost:" + up_port, true},
      {"rtsp://127.0.0.1:" + std::to_string(down.port()) + "/stream", false},
      {"", false},
      // A bracketed IPv6 address without a port holds ":" and is tried as it stands.
      {"rtsp://[::1]/stream", false},
  };
  for (const Case& c : cases) {
    CameraInfo camera;
    camera.URL = c.url;
    EXPECT_EQ(camera.IsConnected(1), c.connected) << c.url;
  }
}

// The RTSP port is added only when the host part names no port; user information never
// reaches the address.
TEST(ProbeAddressTest, HostPartWithTheRtspPortWhenNoneIsNamed) {
  struct Case {
    const char* url;
    const char* address;
  };
  const Case cases[] = {
      {"rtsp://cam.local/live", "cam.local:554"},
      {"rtsp://192.168.1.20", "192.168.1.20:554"},
      {"rtsp://admin:pw@cam.local/live", "cam.local:554"},
      {"rtsp://admin:pw@cam.local:8554/live", "cam.local:8554"},
      {"rtsp://cam.local:8554/live?channel=1", "cam.local:8554"},
      {"rtsp://[::1]/live", "[::1]"},
      {"rtsp://[::1]:8554/live", "[::1]:8554"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProbeAddress(c.url), c.address) << c.url;
  }
}

TEST(IsConnectedTest, RaisesTheParseErrorOfABadUrl) {
  CameraInfo camera;
  camera.URL = "rtsp://127.0.0.1:x/stream";
  trisk::Error err;
  trisk::Catch(err, [&] { camera.IsConnected(1); });
  EXPECT_EQ(err.Text(), R"(parse "rtsp://127.0.0.1:x/stream": invalid port ":x" after host)");
}

// Takes the trap's reports (trace level 2), one write each, for one test and puts standard
// error back after.
class CaptureReports : public platform::testing::CapturingWriter {
 public:
  CaptureReports() { trisk::SetLogWriter(this); }
  ~CaptureReports() override { trisk::SetLogWriter(&platform::Stderr()); }
};

// A camera whose URL cannot be parsed is reported on its first pass and then only when its URL
// or its result changes, never once a pass; it counts as not connected on every pass.
TEST(CameraProberTest, ReportsABadUrlOnceUntilItsUrlOrResultChanges) {
  Listener up;
  ASSERT_NE(up.port(), 0);
  const std::string good = "rtsp://127.0.0.1:" + std::to_string(up.port()) + "/stream";
  const std::string bad = "rtsp://127.0.0.1:x/stream";
  const std::string other_bad = "rtsp://127.0.0.1:y/stream";
  // The second camera keeps its bad URL all along: its one report is that of the first pass.
  std::vector<CameraInfo> cameras(2);
  cameras[1].URL = "rtsp://[::1/stream";
  struct Step {
    const char* what;
    std::string url;  // of the first camera, from this step on
    int passes;
    int reports;  // of the first camera, over the step's passes
    bool conn;
  } const kSteps[] = {
      {"first passes", bad, 3, 1, false},
      {"another bad URL", other_bad, 3, 1, false},
      {"the URL mended", good, 2, 0, true},
      {"the same bad URL again", other_bad, 2, 1, false},
  };
  CaptureReports capture;
  CameraProber prober(cameras);
  int second_reports = 0;
  for (const Step& step : kSteps) {
    cameras[0].URL = step.url;
    int reports = 0;
    for (int pass = 0; pass < step.passes; ++pass) {
      prober.Pass();
      EXPECT_EQ(cameras[0].Conn.load(), step.conn) << step.what;
      EXPECT_FALSE(cameras[1].Conn.load()) << step.what;
      for (const std::string& report : capture.Take()) {
        if (report.starts_with("parse \"" + step.url + "\"")) {
          ++reports;
          // The whole report of the trap: the error and the call trace of the raise.
          EXPECT_NE(report.find("\n- "), std::string::npos) << report;
        } else if (report.starts_with("parse \"" + cameras[1].URL + "\"")) {
          ++second_reports;
        } else {
          ADD_FAILURE() << step.what << ": unexpected report " << report;
        }
      }
    }
    EXPECT_EQ(reports, step.reports) << step.what;
  }
  EXPECT_EQ(second_reports, 1);
}

}  // namespace
}  // namespace station
