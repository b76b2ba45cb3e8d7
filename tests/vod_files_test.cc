// The camera list, the VOD file route and the player route of a running station, against
// files it serves from its VOD directory and from the executable. Nothing here starts or
// stops video on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/vod_support.h"

#ifndef REVEVAZ_HLS_JS
#error "REVEVAZ_HLS_JS must name the cached hls.min.js"
#endif

namespace revevaz_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// These bytes are written only to files outside the VOD directory, so finding them in any reply
// body means a file leaked.
constexpr char kSecret[] = "TOP-SECRET-5d1f";

// The list must keep the configured order and report conn true only for a camera whose port
// accepts connections.
TEST_F(VodTest, CameraListFollowsTheProbes) {
  CameraListener up;
  CameraListener down;
  // If binding fails, port 0 would make up.Url() point nowhere, so the test stops here.
  ASSERT_NE(up.port(), 0);
  // After Close, the port refuses connections, which gives a camera that is down.
  down.Close();
  // These names test escaping of non-ASCII text, angle brackets and quotes. An unparsable port, an
  // empty URL and an IPv6 host without a port must each give conn false without stopping the
  // probes.
  const std::vector<Camera> cameras = {
      {3, "前门 <东>", up.Url()},
      {1, "back \"yard\"", down.Url()},
      {7, "bad url", "rtsp://127.0.0.1:x/live"},
      {2, "no url", ""},
      {5, "v6 without port", "rtsp://[::1]/live"},
  };
  StartStation(cameras, StartRozize());

  // The reachable camera is listed first, so the test polls until the probe marks entry 0
  // connected.
  const auto up_in_list = [&] {
    ReplyDoc r = Api("GET", "/api/vod");
    return r.data.is_array() && !r.data.empty() && r.data[0].value("conn", false);
  };
  ASSERT_TRUE(WaitUntil(up_in_list)) << Api("GET", "/api/vod").body;

  const ReplyDoc r = Api("GET", "/api/vod");
  EXPECT_EQ(r.status, 200);
  const std::string want =
      "{\n"
      "    \"code\": 200,\n"
      "    \"data\": [\n"
      "        {\n"
      "            \"node\": 3,\n"
      "            \"name\": \"前门 \\u003c东\\u003e\",\n"
      "            \"url\": \"" +
      up.Url() +
      "\",\n"
      "            \"conn\": true\n"
      "        },\n"
      "        {\n"
      "            \"node\": 1,\n"
      "            \"name\": \"back \\\"yard\\\"\",\n"
      "            \"url\": \"" +
      down.Url() +
      "\",\n"
      "            \"conn\": false\n"
      "        },\n"
      "        {\n"
      "            \"node\": 7,\n"
      "            \"name\": \"bad url\",\n"
      "            \"url\": \"rtsp://127.0.0.1:x/live\",\n"
      "            \"conn\": false\n"
      "        },\n"
      "        {\n"
      "            \"node\": 2,\n"
      "            \"name\": \"no url\",\n"
      "            \"url\": \"\",\n"
      "            \"conn\": false\n"
      "        },\n"
      "        {\n"
      "            \"node\": 5,\n"
      "            \"name\": \"v6 without port\",\n"
      "            \"url\": \"rtsp://[::1]/live\",\n"
      "            \"conn\": false\n"
      "        }\n"
      "    ]\n"
      "}\n";
  EXPECT_EQ(r.body, want);
  // The probe worker goes on after the camera whose URL cannot be parsed.
  EXPECT_EQ(station().WaitFor(std::chrono::milliseconds(0)), std::nullopt);
}

// One station per test serves a one-entry playlist and one segment from the VOD directory. Copies
// of kSecret sit in the site folder and in its data folder.
class VodFilesTest : public VodTest {
 protected:
  void SetUp() override {
    VodTest::SetUp();
    if (HasFatalFailure()) return;
    StartStation({{1, "cam", "rtsp://127.0.0.1:1/live"}}, StartRozize());
    if (HasFatalFailure()) return;
    playlist_ = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nstream000.ts\n";
    // The 752 bytes have byte i equal to i % 251, so byte 10 is 10 and byte 251 wraps to 0. A
    // range reply therefore shows the offset actually served.
    for (int i = 0; i < 188 * 4; ++i) segment_ += static_cast<char>(i % 251);
    WriteFile(VodDir() + "/stream.m3u8", playlist_);
    WriteFile(VodDir() + "/stream000.ts", segment_);
    // Files beside the VOD directory that no request may reach.
    WriteFile(Site() + "/data/secret.txt", kSecret);
    WriteFile(Site() + "/secret.txt", kSecret);
  }

  std::string playlist_;
  std::string segment_;
};

TEST_F(VodFilesTest, ServesPlaylistAndSegmentsWithTheirTypes) {
  struct Case {
    const char* target;
    const char* file;  // in the VOD directory
    const char* type;
  };
  // A bare "/vod/" answers with the playlist.
  const Case cases[] = {
      {"/vod/", "stream.m3u8", "application/vnd.apple.mpegurl"},
      {"/vod/stream.m3u8", "stream.m3u8", "application/vnd.apple.mpegurl"},
      {"/vod/stream000.ts", "stream000.ts", "video/MP2T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = Call("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.at("content-type"), c.type);
    EXPECT_EQ(r.body, ReadFile(VodDir() + "/" + c.file));
    EXPECT_EQ(r.header.at("content-length"), std::to_string(r.body.size()));
    EXPECT_TRUE(r.header.count("last-modified"));
    // The station logs each served file by its full path. Its stdout can lag the reply, so the
    // note is polled for.
    const std::string note = "Served VOD file: " + VodDir() + "/" + c.file + "\n";
    EXPECT_TRUE(WaitUntil([&] { return station().Stdout().find(note) != std::string::npos; }))
        << station().Stdout();
  }
}

TEST_F(VodFilesTest, MissingFilesRangesAndConditionalRequests) {
  auto missing = Call("GET", "/vod/stream999.ts");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  const std::string note = "VOD file not found: " + VodDir() + "/stream999.ts\n";
  EXPECT_TRUE(WaitUntil([&] { return station().Stdout().find(note) != std::string::npos; }));

  // The range 10-19 is inclusive and gives ten bytes, with content-range "bytes 10-19/752".
  auto part = Call("GET", "/vod/stream000.ts", "Range: bytes=10-19\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, segment_.substr(10, 10));
  EXPECT_EQ(part.header["content-range"], "bytes 10-19/" + std::to_string(segment_.size()));
  EXPECT_EQ(part.header["content-type"], "video/MP2T");

  // The start offset lies past the 752-byte file, so no part can be served.
  auto beyond = Call("GET", "/vod/stream000.ts", "Range: bytes=100000-\r\n");
  EXPECT_EQ(beyond.status, 416);

  const auto first = Call("GET", "/vod/stream.m3u8");
  ASSERT_TRUE(first.header.count("last-modified"));
  // The playlist's own Last-Modified value is sent back, and the file is unchanged, so the reply
  // is 304 with no body.
  auto again = Call("GET", "/vod/stream.m3u8",
                    "If-Modified-Since: " + first.header.at("last-modified") + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  // Only the listed methods reach the route.
  EXPECT_EQ(Call("POST", "/vod/stream.m3u8").status, 405);
}

// When index.html is present, the request for it is answered with a redirect to "./" rather than
// its content. When absent, it is a plain 404.
TEST_F(VodFilesTest, IndexHtmlIsLookedUpInTheVodDirectory) {
  auto absent = Call("GET", "/vod/index.html");
  EXPECT_EQ(absent.status, 404);
  WriteFile(VodDir() + "/index.html", "<p>not served</p>");
  auto present = Call("GET", "/vod/index.html");
  EXPECT_EQ(present.status, 301);
  EXPECT_EQ(present.header["location"], "./");
  EXPECT_THAT(present.body, Not(HasSubstr("not served")));
}

TEST_F(VodFilesTest, PlayerRouteServesTheCompiledInFiles) {
  // Expected bodies come from the source tree and the cached library, and must equal what the
  // executable serves byte for byte.
  const std::string page = ReadFile(REVEVAZ_SOURCE_DIR "/player/index.html");
  const std::string css = ReadFile(REVEVAZ_SOURCE_DIR "/player/hls.css");
  const std::string lib = ReadFile(REVEVAZ_HLS_JS);
  ASSERT_FALSE(page.empty());
  ASSERT_EQ(lib.size(), 375119u);
  struct Case {
    const char* target;
    // body is a reference to the strings above, so cases must not outlive them.
    const std::string& body;
    const char* type;
  };
  const Case cases[] = {
      {"/", page, "text/html"},
      {"/index.html", page, "text/html"},
      {"/hls.min.js", lib, "application/javascript"},
      {"/hls.css", css, "text/css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = Call("GET", c.target);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.at("content-type"), c.type);
    // EXPECT_TRUE keeps a mismatch from printing a large body; only its size is reported.
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes differs";
  }
}

// The note names the embedded path under "player/". A missing file gives "file does not exist",
// and a path ending in '/' gives "invalid argument". "/api/vod/" with its slash falls through to
// the player route.
TEST_F(VodFilesTest, PlayerRouteAnswersNotFoundWithANote) {
  struct Case {
    const char* target;
    std::string note;
  };
  const Case cases[] = {
      {"/missing.js",
       "Error opening embedded file player/missing.js: open player/missing.js: file does not "
       "exist\n"},
      {"/sub/", "Error opening embedded file player/sub/: open player/sub/: invalid argument\n"},
      {"/api/vod/",
       "Error opening embedded file player/api/vod/: open player/api/vod/: invalid argument\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = Call("GET", c.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_TRUE(WaitUntil([&] { return station().Stdout().find(c.note) != std::string::npos; }))
        << station().Stdout();
  }
}

// Whatever the request path or its escapes, no answer of either route (nor of the redirects
// they lead to) carries a file from outside the VOD directory or the player files: the router
// redirects paths with ".." elements to their clean form before any route sees them.
TEST_F(VodFilesTest, TraversalNeverLeavesTheServedFiles) {
  // The targets cover plain, percent-encoded and mixed dot segments, backslash and NUL escapes,
  // and double slashes on both routes.
  const char* kTargets[] = {
      "/vod/../secret.txt",       "/vod/%2e%2e/secret.txt",  "/vod/..%2fsecret.txt",
      "/vod/%2e%2e%2fsecret.txt", "/vod/x/../../secret.txt", "/vod/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/vod//../data/secret.txt", "/vod/..%5csecret.txt",    "/vod/%00",
      "/vod/..%00/secret.txt",    "/../data/secret.txt",     "/%2e%2e/secret.txt",
      "/..%2f..%2fsecret.txt",    "/%2e%2e%2fsettings.yaml", "/hls.css/../../secret.txt",
  };
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    auto r = Call("GET", target);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.status, 200);
    EXPECT_THAT(r.body, Not(HasSubstr(kSecret)));
    // Up to three absolute redirects are followed. The settings written by StationSettings carry a
    // rozize entry, so "rozize" in a body would expose them.
    for (int hop = 0; hop < 3 && r.status / 100 == 3 && r.header.count("location"); ++hop) {
      std::string location = r.header.at("location");
      if (!location.starts_with("/")) break;  // relative: resolved below the same folder
      r = Call("GET", location);
      EXPECT_THAT(r.body, Not(HasSubstr(kSecret))) << location;
      EXPECT_THAT(r.body, Not(HasSubstr("rozize"))) << location;
    }
  }
  // A NUL byte never reaches a route: the server refuses such a path (the routes' own refusal
  // of NUL bytes and ".." elements is tested on their name check).
  for (const char* target : {"/vod/%00", "/hls.css%00", "/vod/stream.m3u8%00.txt"}) {
    // Each target holds an encoded NUL, so each must be refused with 400.
    EXPECT_EQ(Call("GET", target).status, 400) << target;
  }
  // Across all targets, the station must never have logged serving a file from the data folder's
  // secret.
  EXPECT_THAT(station().Stdout(), Not(HasSubstr("Served VOD file: " + Site() + "/data/secret")));
}

}  // namespace
}  // namespace revevaz_test
