// The file-serving routine, driven by curl (a client nobody here wrote) over loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/test_client.h"
#include "platform/testing/temp_dir.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using testing::TestServer;

constexpr std::int64_t kMtime = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT
// This must be exactly the Last-Modified text the server writes for kMtime, because the tests
// compare that header byte for byte and send it back as If-Modified-Since and If-Range dates that
// have to equal the file's time to the second.
constexpr const char* kMtimeText = "Mon, 02 Jan 2006 15:04:05 GMT";

// When curl itself fails, status stays 0 and head and body stay empty, so a broken run fails the
// status check instead of crashing.
struct CurlResult {
  int status = 0;
  std::string head;  // the raw header block(s), lower-cased keys not applied
  std::string body;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lower-cases a copy only to find `key` (which must be given in lower case), then cuts the value
// from the original `head` so its case survives. The leading "\r\n" means the status line never
// matches, rfind takes the last occurrence, and a missing key gives "".
std::string HeaderValue(const std::string& head, const std::string& key) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string k = "\r\n" + key + ": ";
  size_t at = lower.rfind(k);
  if (at == std::string::npos) return "";
  size_t start = at + k.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// A temporary tree: vod/ with a playlist, a segment, an index.html subfolder and a bare
// directory, all with a fixed modification time.
class FileServeTest : public ::testing::Test {
 protected:
  // Files are written first and their times set afterwards, since writing a file resets its
  // modification time; the b.txt and a<x>.txt files in bare/ keep whatever time they were written
  // with.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    fs::create_directories(root_ / "vod" / "site");
    fs::create_directories(root_ / "vod" / "bare");
    Put("vod/stream.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n");
    std::string seg;
    for (int i = 0; i < 1000; ++i) seg += static_cast<char>('a' + i % 26);
    Put("vod/seg0.ts", seg);
    Put("vod/site/index.html", "<html>site</html>");
    Put("vod/bare/b.txt", "b");
    // The '<' and '>' in this name check that the listing escapes it both in the link and in the
    // text.
    Put("vod/bare/a<x>.txt", "a");
    // No extension, so the type must come from sniffing the first bytes.
    Put("vod/noext", "plain words");
    fs::create_directories(root_ / "vod" / "bare" / "sub");
    for (const char* p : {"vod/stream.m3u8", "vod/seg0.ts", "vod/site/index.html", "vod/noext"}) {
      fs::last_write_time(root_ / p, fs::file_time_type::clock::from_sys(
                                         std::chrono::system_clock::from_time_t(kMtime)));
    }
    // substr(5) drops "/vod/", so "/vod/seg0.ts" maps to root_/vod/seg0.ts while r.path itself
    // still reaches ServeFile for its ".." and redirect checks.
    router_.HandleFunc("/vod/", [this](ResponseWriter& w, Request& r) {
      ServeFile(w, r, (root_ / "vod" / r.path.substr(5)).string());
    });
    // The server is started last, once the files and the route exist.
    server_ = std::make_unique<TestServer>(router_);
  }
  void TearDown() override { server_.reset(); }
  void Put(const char* rel, const std::string& content) {
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  // -s silences progress, -g stops curl from treating brackets and braces in the URL as patterns,
  // -o and -D write body and header to files. Each entry of `args` is pasted into the shell
  // command unquoted, so callers quote their own values. Without -f, curl exits 0 for 404 or 416,
  // so error bodies are read too.
  CurlResult Curl(const std::string& path, const std::vector<std::string>& args = {}) {
    fs::path head = root_ / "head.out", body = root_ / "body.out";
    // curl leaves the body file alone when no body comes; never read a stale one.
    fs::remove(head);
    fs::remove(body);
    std::string cmd = "curl -s -g -o '" + body.string() + "' -D '" + head.string() + "'";
    for (const std::string& a : args) cmd += " " + a;
    cmd += " 'http://127.0.0.1:" + std::to_string(server_->port()) + path + "'";
    CurlResult r;
    if (std::system(cmd.c_str()) != 0) return r;
    r.head = ReadFile(head);
    r.body = ReadFile(body);
    // Skips "HTTP/1.1 " (9 characters) to reach the status code.
    r.status = std::atoi(r.head.c_str() + 9);
    return r;
  }

  platform::testing::TempDir tmp_;
  fs::path root_;
  Router router_;
  std::unique_ptr<TestServer> server_;
};

// "/vod/site/" is a directory and is answered from its index.html with that file's name, time and
// size.
TEST_F(FileServeTest, WholeFilesWithTypesAndDates) {
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  } cases[] = {
      {"/vod/stream.m3u8", "application/vnd.apple.mpegurl", "#EXTM3U\n#EXT-X-VERSION:3\n"},
      {"/vod/seg0.ts", "video/mp2t", ReadFile(root_ / "vod/seg0.ts")},
      {"/vod/noext", "text/plain; charset=utf-8", "plain words"},
      {"/vod/site/", "text/html; charset=utf-8", "<html>site</html>"},
  };
  for (const Case& c : cases) {
    CurlResult r = Curl(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(HeaderValue(r.head, "content-type"), c.type) << c.path;
    EXPECT_EQ(HeaderValue(r.head, "content-length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(HeaderValue(r.head, "last-modified"), kMtimeText) << c.path;
    EXPECT_EQ(HeaderValue(r.head, "accept-ranges"), "bytes") << c.path;
  }
}

TEST_F(FileServeTest, Ranges) {
  std::string seg = ReadFile(root_ / "vod/seg0.ts");
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000", seg.substr(0, 10)},
      {"bytes=990-", 206, "bytes 990-999/1000", seg.substr(990)},
      {"bytes=-5", 206, "bytes 995-999/1000", seg.substr(995)},
      {"bytes=995-5000", 206, "bytes 995-999/1000", seg.substr(995)},
      {"bytes=1000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=2000-3000", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=5-1", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    CurlResult r = Curl("/vod/seg0.ts", {"-H 'Range: " + std::string(c.range) + "'"});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(HeaderValue(r.head, "content-range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(HeaderValue(r.head, "content-length"), std::to_string(c.body.size())) << c.range;
  }
}

// The parts follow the order of the request, and the suffix "-3" becomes 997-999. Content-Length
// must equal the exact multipart length, which the server works out before sending as part heads,
// part lengths and the closing delimiter.
TEST_F(FileServeTest, MultipleRangesAreMultipart) {
  std::string seg = ReadFile(root_ / "vod/seg0.ts");
  CurlResult r = Curl("/vod/seg0.ts", {"-H 'Range: bytes=0-4, 10-14,-3'"});
  ASSERT_EQ(r.status, 206);
  std::string type = HeaderValue(r.head, "content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  std::string want = "--" + b +
                     "\r\nContent-Range: bytes 0-4/1000\r\nContent-Type: video/mp2t\r\n\r\n" +
                     seg.substr(0, 5) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 10-14/1000\r\nContent-Type: video/mp2t\r\n\r\n" +
                     seg.substr(10, 5) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 997-999/1000\r\nContent-Type: video/mp2t\r\n\r\n" +
                     seg.substr(997) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(HeaderValue(r.head, "content-length"), std::to_string(want.size()));
  // A second answer gets a different boundary.
  CurlResult again = Curl("/vod/seg0.ts", {"-H 'Range: bytes=0-4,10-14'"});
  EXPECT_NE(HeaderValue(again.head, "content-type"), type);
}

// A date equal to the file's time counts as not modified, so If-Modified-Since at kMtime gives 304
// and If-Unmodified-Since at kMtime passes. A date that cannot be parsed is ignored. The handler
// sets no Etag, so If-Match "abc" never matches (412), and "*" in If-None-Match answers a GET with
// 304.
TEST_F(FileServeTest, ConditionalRequests) {
  const std::string before = "Sun, 01 Jan 2006 00:00:00 GMT";
  const std::string after = "Tue, 03 Jan 2006 00:00:00 GMT";
  std::string seg = ReadFile(root_ / "vod/seg0.ts");
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {{"If-Modified-Since: " + std::string(kMtimeText)}, 304, ""},
      {{"If-Modified-Since: " + after}, 304, ""},
      {{"If-Modified-Since: " + before}, 200, seg},
      {{"If-Modified-Since: not a date"}, 200, seg},
      {{"If-Unmodified-Since: " + before}, 412, ""},
      {{"If-Unmodified-Since: " + std::string(kMtimeText)}, 200, seg},
      // If-Range with the file's date keeps the range; an older date gets the whole file.
      {{"Range: bytes=0-2", "If-Range: " + std::string(kMtimeText)}, 206, seg.substr(0, 3)},
      {{"Range: bytes=0-2", "If-Range: " + before}, 200, seg},
      {{"If-None-Match: *"}, 304, ""},
      {{"If-Match: \"abc\""}, 412, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& h : c.headers) args.push_back("-H '" + h + "'");
    CurlResult r = Curl("/vod/seg0.ts", args);
    EXPECT_EQ(r.status, c.status) << c.headers[0];
    EXPECT_EQ(r.body, c.body) << c.headers[0];
    // 304 answers drop Content-Type but keep Last-Modified, as no Etag was set.
    if (c.status == 304) {
      EXPECT_EQ(HeaderValue(r.head, "content-type"), "") << c.headers[0];
      EXPECT_EQ(HeaderValue(r.head, "last-modified"), kMtimeText) << c.headers[0];
    }
  }
}

// "/vod/index.html?x=1" is redirected although no such file exists, keeping its query. "/vod/site"
// is redirected to its base name plus "/". "/vod/seg0.ts/x" fails to open because a regular file
// stands in the path, which gives 404.
TEST_F(FileServeTest, RedirectsDirectoriesAndMissingFiles) {
  struct Case {
    const char* path;
    int status;
    const char* location;
  } cases[] = {
      {"/vod/site/index.html", 301, "./"},
      {"/vod/index.html?x=1", 301, "./?x=1"},  // before looking at the disk, like the site's
      {"/vod/site", 301, "site/"},
      {"/vod/missing.ts", 404, ""},
      {"/vod/seg0.ts/x", 404, ""},
  };
  for (const Case& c : cases) {
    CurlResult r = Curl(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(HeaderValue(r.head, "location"), c.location) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(HeaderValue(r.head, "content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(HeaderValue(r.head, "x-content-type-options"), "nosniff");
    }
  }
  // A directory without index.html lists its entries, escaped.
  CurlResult list = Curl("/vod/bare/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(HeaderValue(list.head, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(list.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%3Cx%3E.txt\">a&lt;x&gt;.txt</a>\n<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n</pre>\n");
}

TEST_F(FileServeTest, HeadAndLargeFiles) {
  // Larger than any buffer the writer keeps, so the body must stream from the file.
  std::string big(3 << 20, '\0');
  // Each byte depends on its position, so a piece sent at the wrong offset or twice makes the
  // comparison fail.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  Put("vod/big.mp4", big);
  // -I sends HEAD, and curl then writes the header block to the body file too, so that file must
  // end right after the blank line.
  CurlResult head = Curl("/vod/big.mp4", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(HeaderValue(head.head, "content-length"), std::to_string(big.size()));
  EXPECT_EQ(head.body.find("\r\n\r\n") + 4, head.body.size());  // -I: header only
  CurlResult get = Curl("/vod/big.mp4");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(HeaderValue(get.head, "content-type"), "video/mp4");
  // EXPECT_TRUE keeps a failure from printing two 3 MiB strings.
  EXPECT_TRUE(get.body == big);
}

}  // namespace
}  // namespace platform::http
