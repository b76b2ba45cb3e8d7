// The pipeline with the real programs: the forwarder of pipeline/lib under python3 and the
// ffmpeg encoder, fed raw frames on the forwarder's port, write the HLS playlist and segments
// into the VOD directory and fill their output logs; a station killed outright leaves neither
// behind.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/pipeline_harness.h"

namespace revevaz_test {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kFrameBytes = 1280 * 720 * 3;
constexpr int kFrames = 60;  // 2.4 s of video: two whole 1 s segments

// Sends kFrames frames, each a gradient shifted by its index, to the forwarder's port.
bool SendFrames(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::string frame(kFrameBytes, '\0');
  for (int i = 0; ok && i < kFrames; ++i) {
    for (std::size_t p = 0; p < kFrameBytes; ++p)
      frame[p] = static_cast<char>((p / 3 + i * 8) & 0xff);
    for (std::size_t off = 0; ok && off < frame.size();) {
      const ssize_t n = send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) off += static_cast<std::size_t>(n);
    }
  }
  if (fd >= 0) close(fd);
  return ok;
}

TEST(PipelineRealTest, FramesBecomeAPlaylistAndSegments) {
  PipelineStation st({.stand_ins = false});
  ASSERT_TRUE(st.Start());
  const std::string listening =
      "forwarder: listening on 127.0.0.1:" + std::to_string(st.pipe_port());
  ASSERT_TRUE(WaitUntil([&] {
    return st.LogText("python.output").find(listening) != std::string::npos;
  })) << st.LogText("log")
      << st.LogText("python.output");

  std::smatch m;
  const std::string log = st.LogText("log");
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex(R"(pipeline starting, ppid=(\d+), fpid=(\d+))")));
  const pid_t ppid = std::stoi(m[1]), fpid = std::stoi(m[2]);

  ASSERT_TRUE(SendFrames(st.pipe_port()));
  const std::string playlist = st.vod_dir() + "/stream.m3u8";
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(playlist).find("stream001.ts") != std::string::npos;
  })) << st.LogText("ffmpeg2.output");
  EXPECT_THAT(ReadFile(playlist), HasSubstr("#EXTM3U"));
  for (const char* segment : {"stream000.ts", "stream001.ts"}) {
    EXPECT_GT(std::filesystem::file_size(st.vod_dir() + "/" + segment), 0u) << segment;
  }
  EXPECT_THAT(st.LogText("ffmpeg2.output"), HasSubstr("ffmpeg version"));
  EXPECT_TRUE(WaitUntil([&] {
    return st.LogText("python.output").find("closed after 60 frames") != std::string::npos;
  })) << st.LogText("python.output");
  EXPECT_EQ(st.Count("pipeline break down", true), 0) << st.LogText("log");

  // Killed outright, the station cannot stop its children: they end by themselves.
  st.station().Signal(SIGKILL);
  EXPECT_TRUE(st.station().WaitFor(kPatience).has_value());
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(ppid) && !ProcessRunning(fpid); }))
      << "forwarder " << ppid << " or encoder " << fpid << " outlived the station";
}

}  // namespace
}  // namespace revevaz_test
