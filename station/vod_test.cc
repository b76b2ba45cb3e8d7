#include "station/vod.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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

TEST(IsConnectedTest, RaisesTheParseErrorOfABadUrl) {
  CameraInfo camera;
  camera.URL = "rtsp://127.0.0.1:x/stream";
  trisk::Error err;
  trisk::Catch(err, [&] { camera.IsConnected(1); });
  EXPECT_EQ(err.Text(), R"(parse "rtsp://127.0.0.1:x/stream": invalid port ":x" after host)");
}

}  // namespace
}  // namespace station
