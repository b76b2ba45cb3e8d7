// The server against clients that do not play by the rules: malformed and endless request
// lines, bad chunked bodies, floods of header fields, and peers that vanish mid-answer. Each
// case must end with a refusal or a closed connection, and the server must go on serving.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/body_budget.h"
#include "platform/http/request_parse.h"
#include "platform/http/test_client.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/unread_bytes.h"
#include "platform/testing/wait_until.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using testing::Conn;
using testing::Response;
using testing::TestServer;

// A raw loopback socket with a send limit, so that a server that stops reading can never hang
// the test; the limit only ends a stuck write, nothing is measured with it.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) : fd_(testing::ConnectLoopback(port)) {
    timeval limit{20, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Sends `prefix`, then `filler` over and over until `limit` bytes have gone or the server
  // stops taking them. Returns the number of bytes the socket accepted.
  std::size_t Flood(const std::string& prefix, const std::string& filler, std::size_t limit) {
    std::size_t sent = 0;
    if (!SendAll(prefix, &sent) || filler.empty()) return sent;
    std::string block;
    while (block.size() < (64u << 10)) block += filler;
    while (sent < limit) {
      if (!SendAll(block, &sent)) break;
    }
    return sent;
  }

  // Closes with a reset (unread data is dropped), the way a vanished client looks.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  // Reads until `n` bytes have arrived or the peer closes, however long the server takes.
  std::string ReadSome(std::size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  bool SendAll(const std::string& bytes, std::size_t* sent) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
      *sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    router_.HandleFunc("/ok", [](ResponseWriter& w, Request&) { w.Write("ok"); });
    router_.HandleFunc("/fields", [](ResponseWriter& w, Request& r) {
      std::string body = std::to_string(r.header.Fields().size());
      if (const auto* rep = r.header.Values("X-Rep")) {
        for (const std::string& v : *rep) body += " " + v;
      }
      w.Write(body);
    });
    router_.HandleFunc("/echo", [](ResponseWriter& w, Request& r) { w.Write(r.body); });
    router_.HandleFunc(
        "/size", [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });
    router_.HandleFunc("/vod/{id}", [this](ResponseWriter& w, Request& r) {
      ++reached_;
      w.Write(r.PathValue("id"));
    });
    // Handlers that break their promise not to throw, before and after answering.
    router_.HandleFunc("/throw/oom", [](ResponseWriter&, Request&) { throw std::bad_alloc(); });
    router_.HandleFunc("/throw/early", [](ResponseWriter&, Request&) {
      throw std::runtime_error("broken handler");
    });
    router_.HandleFunc("/throw/late", [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Length", "100");
      w.Write("partial");
      throw std::runtime_error("broken mid-answer");
    });
    // Keeps its request (and the request's body) until the test lets go.
    router_.HandleFunc("/hold", [this](ResponseWriter& w, Request& r) {
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      w.Write(std::to_string(r.body.size()));
    });
    router_.HandleFunc("/files/", [this](ResponseWriter& w, Request& r) {
      ServeFile(w, r, (root_ / r.path.substr(7)).string());
    });
    server_ = std::make_unique<TestServer>(router_, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    Release();
    server_.reset();
  }
  std::uint16_t port() const { return server_->port(); }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits (generously) until `n` requests are inside /hold.
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return holding_ >= n; });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // The server still answers a plain request on a new connection.
  void ExpectStillServing() {
    Response r = testing::Get(port(), "/ok");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }

  platform::testing::TempDir tmp_;
  fs::path root_;
  Router router_;
  std::atomic<int> reached_{0};
  std::mutex mu_;
  std::condition_variable cv_;    // guarded by mu_
  int holding_ = 0;               // guarded by mu_
  bool released_ = false;         // guarded by mu_
  std::vector<std::string> log_;  // guarded by mu_: the server's error log lines
  std::unique_ptr<TestServer> server_;
};

TEST_F(HostileTest, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"extra token", "GET /ok HTTP/1.1 x\r\nHost: h\r\n\r\n", 400},
      {"no version", "GET /ok\r\nHost: h\r\n\r\n", 400},
      {"lower-case version", "GET /ok http/1.1\r\nHost: h\r\n\r\n", 400},
      {"malformed version", "GET /ok HTTP/1.x\r\nHost: h\r\n\r\n", 400},
      {"version 3", "GET /ok HTTP/3.0\r\nHost: h\r\n\r\n", 505},
      {"version 0.9", "GET /ok HTTP/0.9\r\nHost: h\r\n\r\n", 505},
      {"space in target", "GET /o k HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"control byte in target", std::string("GET /o\x01k HTTP/1.1\r\nHost: h\r\n\r\n"), 400},
      {"empty method", " /ok HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"field without colon", "GET /ok HTTP/1.1\r\nHost: h\r\nBroken\r\n\r\n", 400},
      {"space before colon", "GET /ok HTTP/1.1\r\nHost: h\r\nX-A : v\r\n\r\n", 400},
      {"NUL in a value", std::string("GET /ok HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n", 36), 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: -3\r\n\r\n", 400},
      {"huge content length",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"absolute target without path", "GET http://h?x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"star target for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"transfer coding other than chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"chunked not last",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, "
       "gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"coding under chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       501},
      {"chunked with a length",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    conn.Send(c.request);
    Response r = conn.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status) << r.status_line;
    EXPECT_EQ(r.header["connection"], "close");
    EXPECT_TRUE(conn.PeerClosed());
  }
  ExpectStillServing();
}

TEST_F(HostileTest, BadChunkedBodiesAreRefusedAndClosed) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"size not hex", "zz\r\nab\r\n0\r\n\r\n"},
      {"negative size", "-1\r\na\r\n0\r\n\r\n"},
      {"size overflows 64 bits", "10000000000000000\r\na\r\n0\r\n\r\n"},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n"},
      {"no line end after data", "3\r\nabcXY0\r\n\r\n"},
      {"bad extension", "3;=\r\nabc\r\n0\r\n\r\n"},
      {"bad trailer", "3\r\nabc\r\n0\r\nno colon here\r\n\r\n"},
      {"chunk above the body limit", "7fffffff\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    conn.Send(head + c.body);
    Response r = conn.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_GE(r.status, 400) << r.status_line;
    EXPECT_LT(r.status, 500) << r.status_line;
    EXPECT_EQ(r.header["connection"], "close");
    EXPECT_TRUE(conn.PeerClosed());
  }
  ExpectStillServing();
}

// Lines that never end must not make the server keep what it reads: it refuses once the
// bytes it holds pass its limit, long before the client has sent everything.
TEST_F(HostileTest, EndlessLinesAreCutOff) {
  constexpr std::size_t kFlood = 96u << 20;
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string prefix;
    std::string filler;
  } cases[] = {
      {"chunk extension", chunked + "5;", "a"},
      {"chunk size", chunked + "0", "0"},
      {"trailer fields", chunked + "3\r\nabc\r\n0\r\n", "X-T: v\r\n"},
      {"one header line", "GET /ok HTTP/1.1\r\nHost: h\r\nX-Long: ", "a"},
      {"header fields", "GET /ok HTTP/1.1\r\nHost: h\r\n", "X-F: v\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port());
    ASSERT_GE(conn.fd(), 0);
    std::size_t sent = conn.Flood(c.prefix, c.filler, kFlood);
    EXPECT_LT(sent, kFlood) << "the server read the whole flood";
  }
  ExpectStillServing();
}

TEST_F(HostileTest, ManyHeaderFieldsKeepTheirValuesInOrder) {
  // Distinct names in descending order, the worst order for a sorted insert, with one
  // repeated name spread over the block.
  constexpr int kFields = 60000;
  std::string req = "GET /fields HTTP/1.1\r\nHost: h\r\n";
  for (int i = kFields; i > 0; --i) {
    req += "X-" + std::to_string(i) + ": v\r\n";
    if (i % 20000 == 0) req += "X-Rep: " + std::to_string(i) + "\r\n";
  }
  req += "\r\n";
  ASSERT_LT(req.size(), 1u << 20);
  Conn conn(port());
  conn.Send(req);
  Response r = conn.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  // kFields names, Host and X-Rep; the repeated values in the order sent.
  EXPECT_EQ(r.body, std::to_string(kFields + 2) + " 60000 40000 20000");
}

// A client that resets the connection while a large file is on its way must cost the server
// nothing but that connection: no signal may end the process.
TEST_F(HostileTest, ClientVanishingMidFileLeavesTheServerRunning) {
  const fs::path big = root_ / "big.ts";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
  }
  for (int i = 0; i < 5; ++i) {
    RawConn conn(port());
    ASSERT_GE(conn.fd(), 0);
    std::size_t sent = conn.Flood("GET /files/big.ts HTTP/1.1\r\nHost: h\r\n\r\n", "", 0);
    ASSERT_GT(sent, 0u);
    EXPECT_FALSE(conn.ReadSome(1 << 20).empty());
    conn.Reset();
  }
  ExpectStillServing();
}

TEST_F(HostileTest, FileRequestsThatAskTooMuch) {
  std::string content(20000, 'x');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  {
    const int fd = ::open((root_ / "a.ts").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  // Thousands of one-byte ranges would turn a few bytes of request into megabytes of part
  // headers; the file goes out whole instead.
  std::string ranges = "Range: bytes=0-0";
  for (int i = 0; i < 5000; ++i) ranges += ",0-0";
  Response many = testing::Get(port(), "/files/a.ts", ranges + "\r\n");
  EXPECT_EQ(many.status, 200);
  EXPECT_TRUE(many.body == content);

  // A few ranges are still honoured.
  Response few = testing::Get(port(), "/files/a.ts", "Range: bytes=0-1,4-5\r\n");
  EXPECT_EQ(few.status, 206);
  EXPECT_EQ(few.header["content-type"].rfind("multipart/byteranges; boundary=", 0), 0u);
  ExpectStillServing();
}

// Beast keeps field lengths in 16 bits: a name or value of 65,534 bytes or more cannot be
// stored. Such a field (a browser's cookie jar can grow that far) is refused like an
// oversized header; one byte shorter still works.
TEST_F(HostileTest, FieldsTooLongToKeepAreRefusedWith431) {
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"cookie value of 65,534 bytes",
       "GET /ok HTTP/1.1\r\nHost: h\r\nCookie: a=" + std::string(65532, 'a') + "\r\n\r\n", 431},
      {"field name of 65,534 bytes",
       "GET /ok HTTP/1.1\r\nHost: h\r\n" + std::string(65534, 'X') + ": v\r\n\r\n", 431},
      {"trailer value of 65,534 bytes",
       chunked + "3\r\nabc\r\n0\r\nX-T: " + std::string(65534, 't') + "\r\n\r\n", 431},
      {"trailer name of 65,534 bytes",
       chunked + "3\r\nabc\r\n0\r\n" + std::string(65534, 'T') + ": v\r\n\r\n", 431},
      {"value of 65,533 bytes",
       "GET /ok HTTP/1.1\r\nHost: h\r\nCookie: a=" + std::string(65531, 'a') + "\r\n\r\n", 200},
      {"trailer of 65,533 bytes",
       chunked + "3\r\nabc\r\n0\r\nX-T: " + std::string(65533, 't') + "\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    conn.Send(c.request);
    Response r = conn.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status) << r.status_line;
    if (c.status == 431) {
      EXPECT_EQ(r.header["connection"], "close");
      EXPECT_TRUE(conn.PeerClosed());
    }
    ExpectStillServing();
  }
}

TEST_F(HostileTest, PathsDecodingToNULAreRefusedBeforeRouting) {
  const char* targets[] = {"/vod/1%00.m3u8", "/files/a.ts%00.html", "/ok%00", "/%00/ok"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    Conn conn(port());
    conn.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    Response r = conn.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "400 Bad Request: invalid NUL in URL path");
    EXPECT_TRUE(conn.PeerClosed());
  }
  EXPECT_EQ(reached_.load(), 0);
  // An escaped byte other than NUL still reaches its handler.
  Response ok = testing::Get(port(), "/vod/1%01.m3u8");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1\x01.m3u8");
}

// Lines must end in CRLF. A bare LF gets a prompt 400: neither a 505 for a version that is
// fine, nor a wait for a CR that never comes.
TEST_F(HostileTest, LinesEndingInABareLFAreRefused) {
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"request line", "GET /ok HTTP/1.1\nHost: h\r\n\r\n"},
      {"every line", "GET /ok HTTP/1.1\nHost: h\n\n"},
      {"header line", "GET /ok HTTP/1.1\r\nHost: h\nX-A: b\r\n\r\n"},
      {"end of header", "GET /ok HTTP/1.1\r\nHost: h\r\n\n"},
      {"chunk-size line", chunked + "3\nabc\r\n0\r\n\r\n"},
      {"chunk-size line, no CR anywhere", chunked + "3\nabc\n0\n\n"},
      {"after chunk data", chunked + "3\r\nabc\n0\r\n\r\n"},
      {"last chunk", chunked + "3\r\nabc\r\n0\n\r\n"},
      {"trailer", chunked + "3\r\nabc\r\n0\r\nX-T: v\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    conn.Send(c.request);
    Response r = conn.Read();
    ASSERT_TRUE(r.ok) << "no answer";
    EXPECT_EQ(r.status, 400) << r.status_line;
    EXPECT_TRUE(conn.PeerClosed());
  }
  ExpectStillServing();
}

// A failure thrown out of a handler ends its connection only. A request whose answer has not
// started gets a 500; one whose answer is under way is cut off, so the client sees a short
// body rather than a wrong one. Each failure is logged once.
TEST_F(HostileTest, FailuresThrownByHandlersEndOnlyTheirConnection) {
  struct Case {
    const char* target;
    bool answered;  // a 500 arrives; otherwise the answer is cut short
    const char* logged;
  } cases[] = {
      {"/throw/oom", true, "out of memory"},
      {"/throw/early", true, "broken handler"},
      {"/throw/late", false, "broken mid-answer"},
  };
  std::size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Conn conn(port());
    conn.Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    Response r = conn.Read();
    if (c.answered) {
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.header["connection"], "close");
      EXPECT_TRUE(conn.PeerClosed());
    } else {
      // The read ends at the close, short of the promised length.
      EXPECT_FALSE(r.ok) << "a cut-off answer must not look whole";
      EXPECT_EQ(r.status, 200);
    }
    ExpectStillServing();
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), ++lines);
    EXPECT_NE(log.back().find(c.logged), std::string::npos) << log.back();
    EXPECT_EQ(log.back().rfind("http: serving 127.0.0.1:", 0), 0u) << log.back();
  }
}

// Bodies held by requests in progress share one budget. A body that does not fit is refused
// with 503 (before it is sent when its length is known, as soon as it outgrows what is left
// when chunked), and the room comes back when the requests holding it end.
TEST_F(HostileTest, BodiesInFlightShareOneBudget) {
  constexpr std::size_t kHeld = 15u << 20;  // four of them leave 4 MiB of the 64 MiB budget
  const std::string held_body(kHeld, 'b');
  std::vector<std::unique_ptr<Conn>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<Conn>(port()));
    ASSERT_TRUE(holders.back()->Send("POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                     std::to_string(kHeld) + "\r\n\r\n" + held_body));
  }
  ASSERT_TRUE(WaitHolding(4));

  auto post = [&](const std::string& framing, const std::string& body) {
    Conn conn(port());
    conn.Send("POST /size HTTP/1.1\r\nHost: h\r\n" + framing + "\r\n" + body);
    return conn.Read();
  };
  auto chunked = [](std::size_t n) {
    std::string body;
    const std::string piece(64u << 10, 'c');
    for (std::size_t sent = 0; sent < n; sent += piece.size()) {
      body += "10000\r\n" + piece + "\r\n";
    }
    return body + "0\r\n\r\n";
  };
  // Announced bodies are refused before they are read: only the head is sent.
  Response big = post("Content-Length: 5000000\r\nExpect: 100-continue\r\n", "");
  EXPECT_EQ(big.status, 503);
  Response grows = post("Transfer-Encoding: chunked\r\n", chunked(8u << 20));
  EXPECT_EQ(grows.status, 503);
  Response fits = post("Transfer-Encoding: chunked\r\n", chunked(2u << 20));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, std::to_string(2u << 20));
  Response small = post("Content-Length: 3\r\n", "abc");
  EXPECT_EQ(small.status, 200);

  // Past the per-request limit is 413, however much budget is left.
  Response too_big = post("Content-Length: " + std::to_string((16u << 20) + 1) + "\r\n", "");
  EXPECT_EQ(too_big.status, 413);

  Release();
  for (auto& h : holders) {
    Response r = h->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(kHeld));
  }
  holders.clear();
  Response after =
      post("Content-Length: " + std::to_string(16u << 20) + "\r\n", std::string(16u << 20, 'a'));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, std::to_string(16u << 20));
}

// Clients that send most of a largest head and wait: the bytes held for unfinished heads beyond
// each connection's allowance come from one budget, and the head that would take it past its
// end is answered 431 and closed. Whole heads that arrive at once hold nothing and are served
// meanwhile.
TEST_F(HostileTest, UnfinishedHeadsShareOneBudget) {
  internal::BodyBudget& budget = internal::ProcessHeadBudget();
  ASSERT_EQ(budget.in_use(), 0u);
  std::string head = "GET /ok HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; head.size() < 1000000; ++i) {
    head += "X-F" + std::to_string(i) + ": " + std::string(60000, 'f') + "\r\n";
  }
  const std::size_t held_each = head.size() - internal::kHeadAllowance;
  const std::size_t fit = internal::kHeadBudget / held_each;
  std::vector<std::unique_ptr<Conn>> holders;
  for (std::size_t i = 0; i < fit; ++i) {
    holders.push_back(std::make_unique<Conn>(port()));
    ASSERT_TRUE(holders.back()->Send(head));
    // Each head is read whole before the next comes.
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return budget.in_use() == (i + 1) * held_each; }))
        << budget.in_use();
  }
  Conn beyond(port());
  beyond.Send(head);
  Response r = beyond.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(beyond.PeerClosed());
  ExpectStillServing();

  holders.clear();
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return budget.in_use() == 0; }));
  Conn whole(port());
  whole.Send(head + "\r\n");
  r = whole.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
}

// With the head budget taken whole by others, heads that come in two reads hold their first
// kHeadAllowance bytes without it: ordinary ones are served, and a head refused only once what
// it holds unfinished goes beyond the allowance.
TEST_F(HostileTest, HeadsInPiecesAreServedWhileOthersHoldTheBudget) {
  internal::BodyBudget& budget = internal::ProcessHeadBudget();
  ASSERT_EQ(budget.in_use(), 0u);
  internal::BodyReservation others(budget);
  ASSERT_TRUE(others.GrowTo(budget.limit()));
  auto head_of = [](std::size_t size) {
    std::string head = "GET /ok HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
  };
  constexpr std::size_t kFree = internal::kHeadAllowance;
  struct Case {
    std::size_t size;
    std::size_t first;  // the bytes of the first read
    int status;
  };
  const Case cases[] = {
      {60, 1, 200},                   // "G", then the rest
      {60, 30, 200},                  // a short request in halves
      {1600, 800, 200},               // a browser's head in two segments
      {kFree + 100, kFree, 200},      // the whole allowance held while the rest comes
      {kFree + 100, kFree + 1, 431},  // one byte beyond it is the budget's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << c.first << " first");
    const std::string head = head_of(c.size);
    Conn conn(port());
    ASSERT_TRUE(conn.Send(head.substr(0, c.first)));
    // The first piece is read on its own before the rest comes.
    ASSERT_TRUE(
        platform::testing::WaitUntil([&] { return !platform::testing::UnreadBytesAt(port()); }));
    conn.Send(head.substr(c.first));  // a refused head may find its connection closed
    const Response r = conn.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
  }
  ExpectStillServing();
}

}  // namespace
}  // namespace platform::http
