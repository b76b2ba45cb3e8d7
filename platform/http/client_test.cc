/*
 * Each test runs Client::Do against a local TestServer whose handler returns the raw reply text,
 * then checks the ClientResponse or error text and, through server.Requests(), what the server
 * received. In the first test, seen[i] is matched to kCases[i], so the cases must reach the server
 * in order. Handlers that call WaitUntilReleased hold the reply back until the test calls Release,
 * so the test decides when the answer comes.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include "platform/http/test_server.h"

namespace platform::http {
namespace {

using testing::SeenRequest;
using testing::TestServer;
using namespace std::chrono_literals;

TEST(ClientTest, SendsMethodTargetHeadersAndBody) {
  TestServer server([](const SeenRequest&) { return TestServer::Reply(200, "OK", "{}"); });
  Client client(5s);
  const std::string big(3000, 'x');  // large enough that a client could ask for 100-continue
  struct Case {
    ClientRequest req;
    std::string target;
  };
  // Targets are compared byte for byte, including the query text and a bare "?" with nothing after
  // it.
  const Case kCases[] = {
      {{"GET", server.url() + "/a/b?x=1&y=a+b", {}, ""}, "/a/b?x=1&y=a+b"},
      {{"DELETE", server.url() + "/api/x?", {}, ""}, "/api/x?"},
      {{"POST",
        server.url() + "/api/login",
        {{"Content-Type", "application/x-www-form-urlencoded"}},
        "pass=p&user=u"},
       "/api/login"},
      {{"POST", server.url() + "/big", {}, big}, "/big"},
      {{"POST", server.url() + "/empty", {}, ""}, "/empty"},
  };
  for (const Case& c : kCases) {
    const Result<ClientResponse> resp = client.Do(c.req);
    ASSERT_TRUE(resp.ok()) << c.req.url << ": " << resp.error();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->status, "200 OK");
    EXPECT_EQ(resp->body, "{}");
  }
  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), std::size(kCases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const ClientRequest& want = kCases[i].req;
    EXPECT_EQ(seen[i].method, want.method);
    EXPECT_EQ(seen[i].target, kCases[i].target);
    EXPECT_EQ(seen[i].body, want.body);
    // Do always sends an empty "Expect:" line. So even the 3000-byte body must arrive with no
    // expect header and with no wait for 100 Continue.
    EXPECT_EQ(seen[i].headers.count("expect"), 0u) << want.url;
    for (const auto& [key, value] : want.headers) {
      // Content-Type is the only header any case sets, so it is looked up by its lowercase name,
      // as the server records keys.
      EXPECT_EQ(seen[i].headers["content-type"], value);
    }
  }
  // "pass=p&user=u" is 13 bytes. Case 4 is a POST with an empty body, which Do still sends with a
  // size of zero, so it arrives as Content-Length 0.
  EXPECT_EQ(seen[2].headers["content-length"], "13");
  EXPECT_EQ(seen[4].headers["content-length"], "0");
}

TEST(ClientTest, ReportsAnyStatusWithItsReasonPhrase) {
  struct Case {
    int code;
    std::string reason;
    std::string status;
  };
  const Case kCases[] = {
      {500, "Internal Server Error", "500 Internal Server Error"},
      {404, "Not Found", "404 Not Found"},
      {302, "Found", "302 Found"},  // not followed
      {418, "I'm a teapot", "418 I'm a teapot"},
  };
  for (const Case& c : kCases) {
    // Each case gets a fresh server, so a count of one request shows the 302 was not followed.
    TestServer server([&](const SeenRequest&) {
      return TestServer::Reply(c.code, c.reason, "body of " + c.reason);
    });
    const Result<ClientResponse> resp = Client(5s).Do({"POST", server.url() + "/p", {}, "a=1"});
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ(resp->status_code, c.code);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, "body of " + c.reason);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(ClientTest, InterimContinueIsNotTheStatus) {
  TestServer server([](const SeenRequest&) {
    // CollectStatus overwrites the status on every status line, so the final 201 replaces the
    // interim 100.
    return "HTTP/1.1 100 Continue\r\n\r\n" + TestServer::Reply(201, "Created", "x");
  });
  const Result<ClientResponse> resp = Client(5s).Do({"POST", server.url() + "/", {}, "a"});
  ASSERT_TRUE(resp.ok()) << resp.error();
  EXPECT_EQ(resp->status, "201 Created");
}

TEST(ClientTest, TimeLimitCoversTheWholeExchange) {
  TestServer server([&](const SeenRequest&) -> std::string {
    // The handler blocks until released, so the 300 ms limit runs out while the client waits for
    // the reply. Release comes after Do returns so the server thread can end.
    server.WaitUntilReleased();
    return TestServer::Reply(200, "OK", "late");
  });
  const Result<ClientResponse> resp =
      Client(300ms).Do({"POST", server.url() + "/api/poll", {}, "keep=1"});
  server.Release();
  ASSERT_FALSE(resp.ok());
  const std::string& err = resp.error();
  EXPECT_EQ(err.rfind("Post \"" + server.url() + "/api/poll\": ", 0), 0u) << err;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ClientTest, NoTimeLimitWhenZeroOrNegative) {
  for (auto limit : {-1000ms, 0ms}) {
    TestServer server([&](const SeenRequest&) -> std::string {
      // Answers only after the test has seen the request waiting, whatever the speed.
      server.WaitUntilReleased();
      return TestServer::Reply(200, "OK", "done");
    });
    // The reply comes only after the request has waited at least 200 ms, which a client without a
    // time limit must sit through.
    std::thread releaser([&] {
      server.WaitForRequests(1);
      std::this_thread::sleep_for(200ms);
      server.Release();
    });
    const Result<ClientResponse> resp = Client(limit).Do({"GET", server.url() + "/", {}, ""});
    EXPECT_TRUE(resp.ok()) << resp.error();
    if (resp.ok()) {
      EXPECT_EQ(resp->body, "done");
    }
    releaser.join();
  }
}

TEST(ClientTest, TransportFailuresAreErrors) {
  std::string url;
  {
    // The server is gone at the end of this block, so its URL refuses connections.
    TestServer gone([](const SeenRequest&) { return std::string(); });
    url = gone.url() + "/x";
  }
  TestServer hangup([](const SeenRequest&) { return std::string(); });
  const struct {
    ClientRequest req;
    std::string prefix;
  } kCases[] = {
      {{"POST", url, {}, "a=1"}, "Post \"" + url + "\": "},
      {{"DELETE", hangup.url() + "/y", {}, ""}, "Delete \"" + hangup.url() + "/y\": "},
      {{"GET", "file:///etc/passwd", {}, ""}, "Get \"file:///etc/passwd\": "},
  };
  for (const auto& c : kCases) {
    const Result<ClientResponse> resp = Client(5s).Do(c.req);
    ASSERT_FALSE(resp.ok()) << c.req.url;
    EXPECT_EQ(resp.error().rfind(c.prefix, 0), 0u) << resp.error();
    // The error must carry a reason after the prefix, not the prefix alone.
    EXPECT_GT(resp.error().size(), c.prefix.size()) << resp.error();
  }
}

}  // namespace
}  // namespace platform::http
