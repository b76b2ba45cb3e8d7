/*
 * Exercises the HTTP server end to end over loopback sockets. The fixture registers a fixed set of
 * handlers on a Router and starts a TestServer on a free port for each test. Each test writes
 * exact request bytes through a Conn, reads the parsed Response and checks the status, headers,
 * body and whether the server closed the connection. The ServerListenTest cases call
 * Server::Listen directly to check bind errors, the open-file limit and Close.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <string>

#include "platform/http/http.h"
#include "platform/http/test_client.h"

namespace platform::http {
namespace {

using testing::Conn;
using testing::Response;
using testing::TestServer;

// A router with the handlers the framing tests need.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.HandleFunc("/echo", [](ResponseWriter& w, Request& r) {
      w.header().Set("X-Method", r.method);
      w.Write(r.method + " " + r.path + " q=" + r.raw_query + " body=" + r.body);
    });
    // count_ is atomic because the handler runs on the server's thread; each request to /count
    // returns the running total, so a test can tell how many requests reached it.
    router_.HandleFunc("/count",
                       [this](ResponseWriter& w, Request&) { w.Write(std::to_string(++count_)); });
    // Writes five 1000-byte pieces with no Content-Length, 5000 bytes in all, which BodyFraming
    // uses to expect chunking on HTTP/1.1 and a body ended by the close on HTTP/1.0.
    router_.HandleFunc("/big", [](ResponseWriter& w, Request&) {
      std::string chunk(1000, 'x');
      for (int i = 0; i < 5; ++i) w.Write(chunk);
    });
    router_.HandleFunc("/sized", [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Length", "5000");
      w.Write(std::string(5000, 'y'));
    });
    router_.HandleFunc("/short", [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Length", "10");
      w.Write("abc");
    });
    router_.HandleFunc("/one", [](ResponseWriter& w, Request&) { w.Write("1"); });
    router_.HandleFunc("/empty", [](ResponseWriter&, Request&) {});
    // The test expects Write to report success after a 204, yet BodyFraming expects this response
    // to have an empty body and no Content-Length.
    router_.HandleFunc("/nocontent", [](ResponseWriter& w, Request&) {
      w.WriteHeader(204);
      EXPECT_TRUE(w.Write("not allowed"));
    });
    router_.HandleFunc("/inject", [](ResponseWriter& w, Request& r) {
      w.header().Set("X-Echo", r.header.Get("X-In") + "\r\nSet-Cookie: evil=1");
      w.Write("ok");
    });
    server_ = std::make_unique<TestServer>(router_);
  }

  std::uint16_t port() const { return server_->port(); }

  // Declared before server_, so server_ is destroyed first and its thread is joined while the
  // router it serves still exists.
  Router router_;
  std::atomic<int> count_{0};
  std::unique_ptr<TestServer> server_;
};

// /count answering 1 through 4 shows that every request on the one connection reached the handler
// in turn; the test expects a Date header and no Connection header on a kept HTTP/1.1 connection.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Conn c(port());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(c.Send("GET /count HTTP/1.1\r\nHost: h\r\n\r\n"));
    Response r = c.Read();
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(i));
    EXPECT_FALSE(r.header["date"].empty());
    EXPECT_EQ(r.header.count("connection"), 0u);
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Conn c(port());
  // Three requests in one write, the middle one with a body that must not leak into the next.
  ASSERT_TRUE(
      c.Send("GET /echo?n=1 HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /echo?n=2 HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"
             "GET /echo?n=3 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
             "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  // Echo bodies read "METHOD path q=query body=body"; the second request must stop after its 11
  // bytes, and the chunked third must decode to "abc".
  const char* want[] = {"GET /echo q=n=1 body=", "POST /echo q=n=2 body=hello world",
                        "GET /echo q=n=3 body=abc"};
  for (const char* w : want) {
    Response r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, w);
  }
}

TEST_F(ServerTest, OversizedHeaderIsRefusedCleanly) {
  Conn c(port());
  // 2 << 20 is 2,097,152 bytes of header value; either 431 or 400 passes, but the refusal must
  // close the connection.
  std::string big(2 << 20, 'a');
  c.Send("GET /count HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n");
  Response r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.status == 431 || r.status == 400) << r.status_line;
  EXPECT_EQ(r.header["connection"], "close");
  EXPECT_TRUE(c.PeerClosed());
  // The server goes on serving.
  EXPECT_EQ(testing::Get(port(), "/count").status, 200);
}

// Each case uses a fresh connection, since every refusal must end it: a bad request line, missing
// or duplicate Host, a target without a leading slash, a bad escape, conflicting lengths, a
// 40,000,000-byte body refused with 413 before it is sent, and an unsupported version.
TEST_F(ServerTest, RefusedRequestsCloseTheConnection) {
  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /count HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 needs Host
      {"GET /count HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET count HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /count HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 40000000\r\n\r\n", 413},
      {"GET /count HTTP/2.0\r\nHost: h\r\n\r\n", 505},
  };
  for (const Case& c : cases) {
    Conn conn(port());
    conn.Send(c.request);
    Response r = conn.Read();
    ASSERT_TRUE(r.ok) << c.request;
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.header["connection"], "close") << c.request;
    EXPECT_TRUE(conn.PeerClosed()) << c.request;
  }
}

TEST_F(ServerTest, BodyFraming) {
  struct Case {
    const char* request;
    int status;
    const char* content_length;  // nullptr: absent
    bool chunked;
    std::string body;
    bool closes;
  } cases[] = {
      {"GET /one HTTP/1.1\r\nHost: h\r\n\r\n", 200, "1", false, "1", false},
      {"GET /big HTTP/1.1\r\nHost: h\r\n\r\n", 200, nullptr, true, std::string(5000, 'x'), false},
      {"GET /sized HTTP/1.1\r\nHost: h\r\n\r\n", 200, "5000", false, std::string(5000, 'y'), false},
      {"GET /empty HTTP/1.1\r\nHost: h\r\n\r\n", 200, "0", false, "", false},
      {"GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n", 204, nullptr, false, "", false},
      // HTTP/1.0: no chunking; a long body of unknown length ends with the connection.
      {"GET /big HTTP/1.0\r\n\r\n", 200, nullptr, false, std::string(5000, 'x'), true},
      {"GET /one HTTP/1.0\r\n\r\n", 200, "1", false, "1", true},
      {"GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "1", false, "1", false},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200, "18", false,
       "GET /echo q= body=", true},
  };
  for (const Case& c : cases) {
    std::string req = c.request;
    Conn conn(port());
    conn.Send(req);
    Response r = conn.Read();
    ASSERT_TRUE(r.ok) << req;
    EXPECT_EQ(r.status, c.status) << req;
    // A non-null content_length expects exactly that header and nullptr expects none; a case that
    // keeps the connection must then answer one more request on it.
    if (c.content_length != nullptr) {
      EXPECT_EQ(r.header["content-length"], c.content_length) << req;
    } else {
      EXPECT_EQ(r.header.count("content-length"), 0u) << req;
    }
    EXPECT_EQ(r.header.count("transfer-encoding") == 1, c.chunked) << req;
    EXPECT_EQ(r.body, c.body) << req;
    if (c.closes) {
      EXPECT_TRUE(conn.PeerClosed()) << req;
    } else {
      // Still usable: the next request is answered.
      conn.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(conn.Read().body, "1") << req;
    }
  }
}

TEST_F(ServerTest, ShortBodyClosesConnection) {
  // Fewer bytes than announced: the connection cannot carry another request.
  Conn c(port());
  c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  Response r = c.Read();
  EXPECT_FALSE(r.ok);  // the client sees the connection end before 10 bytes
}

TEST_F(ServerTest, HeadHasNoBodyAndKeepsTheConnection) {
  Conn c(port());
  c.Send("HEAD /echo HTTP/1.1\r\nHost: h\r\n\r\nGET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  Response head = c.Read(/*head=*/true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200);
  // 19 is the length of "HEAD /echo q= body=", the body the handler wrote. Read(true) stops after
  // the header block, so any HEAD body would spoil the next response.
  EXPECT_EQ(head.header["content-length"], "19");  // "HEAD /echo q= body="
  Response get = c.Read();
  ASSERT_TRUE(get.ok);
  EXPECT_EQ(get.body, "GET /echo q= body=");  // no stray HEAD body before it
}

TEST_F(ServerTest, HeaderValuesCannotSplitTheResponse) {
  Response r = testing::Get(port(), "/inject", "X-In: v\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.header.count("set-cookie"), 0u);
  // The test expects the CR and the LF the handler added to come back as one space each, giving
  // two spaces after v and no separate Set-Cookie header.
  EXPECT_EQ(r.header["x-echo"], "v  Set-Cookie: evil=1");
}

TEST_F(ServerTest, ExpectContinue) {
  Conn c(port());
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The server must send 100 Continue before any body arrives; the client sends "abc" only after
  // reading it.
  Response interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.Send("abc");
  Response r = c.Read();
  EXPECT_EQ(r.body, "POST /echo q= body=abc");
}

TEST(ServerListenTest, BindFailureText) {
  auto first = Server::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = Server::Listen("127.0.0.1", (*first)->Port());
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "listen tcp 127.0.0.1:" + std::to_string((*first)->Port()) +
                                ": bind: address already in use");
}

// Idle clients each hold a descriptor for as long as they stay; the usual soft limit would
// lock new clients out after a thousand of them.
TEST(ServerListenTest, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit is lowered to 256, below the hard one, so that Listen raising it is visible;
  // with a hard limit of 256 or less that cannot be done and the test is skipped.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) {
    GTEST_SKIP() << "hard open-file limit too low to lower the soft one";
  }
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  auto server = Server::Listen("127.0.0.1", 0);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
}

TEST(ServerListenTest, CloseEndsServeAndIdleConnections) {
  Router router;
  router.HandleFunc("/", [](ResponseWriter& w, Request&) { w.Write("x"); });
  auto listening = Server::Listen("", 0);
  ASSERT_TRUE(listening.ok()) << listening.error();
  std::unique_ptr<Server> server = std::move(*listening);
  std::string serve_result;
  std::thread t([&] { serve_result = server->Serve(router); });
  Conn idle(server->Port());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.Read().ok);
  // The idle connection has been answered and kept open; Close must end both Serve and this
  // connection.
  server->Close();
  t.join();
  EXPECT_EQ(serve_result, "http: Server closed");
  EXPECT_TRUE(idle.PeerClosed());
}

}  // namespace
}  // namespace platform::http
