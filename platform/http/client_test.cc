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
    ClientResponse resp;
    ASSERT_EQ(client.Do(c.req, &resp), "") << c.req.url;
    EXPECT_EQ(resp.status_code, 200);
    EXPECT_EQ(resp.status, "200 OK");
    EXPECT_EQ(resp.body, "{}");
  }
  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), std::size(kCases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const ClientRequest& want = kCases[i].req;
    EXPECT_EQ(seen[i].method, want.method);
    EXPECT_EQ(seen[i].target, kCases[i].target);
    EXPECT_EQ(seen[i].body, want.body);
    EXPECT_EQ(seen[i].headers.count("expect"), 0u) << want.url;
    for (const auto& [key, value] : want.headers) {
      EXPECT_EQ(seen[i].headers["content-type"], value);
    }
  }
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
    TestServer server([&](const SeenRequest&) {
      return TestServer::Reply(c.code, c.reason, "body of " + c.reason);
    });
    ClientResponse resp;
    ASSERT_EQ(Client(5s).Do({"POST", server.url() + "/p", {}, "a=1"}, &resp), "");
    EXPECT_EQ(resp.status_code, c.code);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, "body of " + c.reason);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(ClientTest, InterimContinueIsNotTheStatus) {
  TestServer server([](const SeenRequest&) {
    return "HTTP/1.1 100 Continue\r\n\r\n" + TestServer::Reply(201, "Created", "x");
  });
  ClientResponse resp;
  ASSERT_EQ(Client(5s).Do({"POST", server.url() + "/", {}, "a"}, &resp), "");
  EXPECT_EQ(resp.status, "201 Created");
}

TEST(ClientTest, TimeLimitCoversTheWholeExchange) {
  TestServer server([&](const SeenRequest&) -> std::string {
    server.WaitUntilReleased();
    return TestServer::Reply(200, "OK", "late");
  });
  ClientResponse resp;
  std::string err = Client(300ms).Do({"POST", server.url() + "/api/poll", {}, "keep=1"}, &resp);
  server.Release();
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
    std::thread releaser([&] {
      server.WaitForRequests(1);
      std::this_thread::sleep_for(200ms);
      server.Release();
    });
    ClientResponse resp;
    EXPECT_EQ(Client(limit).Do({"GET", server.url() + "/", {}, ""}, &resp), "");
    EXPECT_EQ(resp.body, "done");
    releaser.join();
  }
}

TEST(ClientTest, TransportFailuresAreErrors) {
  std::string url;
  {
    TestServer gone([](const SeenRequest&) { return std::string(); });
    url = gone.url() + "/x";
  }
  ClientResponse resp;
  std::string err = Client(5s).Do({"POST", url, {}, "a=1"}, &resp);
  EXPECT_EQ(err.rfind("Post \"" + url + "\": ", 0), 0u) << err;
  EXPECT_GT(err.size(), ("Post \"" + url + "\": ").size());

  TestServer hangup([](const SeenRequest&) { return std::string(); });
  err = Client(5s).Do({"DELETE", hangup.url() + "/y", {}, ""}, &resp);
  EXPECT_EQ(err.rfind("Delete \"" + hangup.url() + "/y\": ", 0), 0u) << err;

  err = Client(5s).Do({"GET", "file:///etc/passwd", {}, ""}, &resp);
  EXPECT_EQ(err.rfind("Get \"file:///etc/passwd\": ", 0), 0u) << err;
}

}  // namespace
}  // namespace platform::http
