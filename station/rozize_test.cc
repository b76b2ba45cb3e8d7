/*
 * Tests the rozize client against a local TestServer: settings written as YAML files into a
 * temporary folder are loaded by init, then login, pinLink, releaseLink and request are driven and
 * the requests the server recorded are compared with the expected ones byte for byte. A failed
 * login is shown to make every later keep-link call return that failure, behind the "rozize服务异常: "
 * prefix, without sending anything until a later login succeeds. Tests that hold server replies
 * back show that login waits for a keep-link exchange in progress and that a time limit ends an
 * unanswered one. The worker that a Schedule with a true third field starts is shown to retry
 * after a failed login, and captured log reports are searched for the password.
 */
#include "station/rozize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "platform/http/test_server.h"
#include "platform/io.h"
#include "platform/testing/capturing_writer.h"
#include "platform/testing/temp_dir.h"

namespace station {
namespace {

using platform::http::testing::SeenRequest;
using platform::http::testing::TestServer;
using namespace std::chrono_literals;

// Every test that calls login itself uses this; only the worker test passes a Schedule whose third
// field is true.
constexpr rozize::Schedule kNoWorker{1h, 1h, false};
static_assert(std::is_default_constructible_v<rozize>);

// The token is pasted into the JSON unescaped, so it must hold no quote or backslash; "tok/en 1"
// and "t2" are fine.
std::string LoginReply(const std::string& token) {
  return TestServer::Reply(200, "OK", R"({"code":200,"data":{"token":")" + token + R"("}})");
}

// A temporary folder for settings files, removed after each test.
class RozizeTest : public ::testing::Test {
 protected:
  // An empty path means the temporary folder could not be made; stopping here keeps settings files
  // from landing in a relative path.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  std::string WriteSettings(const std::string& text) {
    // The counter gives each file of a test its own name (settings-1.yaml, settings-2.yaml, ...),
    // so InitFailures can write several before reading any.
    std::string path = dir_ + "/settings-" + std::to_string(++files_) + ".yaml";
    std::ofstream(path) << text;
    return path;
  }

  // Inits `r` against `server` with the given user, password and time limit.
  void InitFor(rozize& r, const TestServer& server, const std::string& extra = "") {
    // The user holds a space and the password holds & and +, so the form body must escape them, as
    // in "pass=p%26ss+word%2B1&user=bird+watcher".
    r.init(WriteSettings("port: " + std::to_string(server.port()) +
                         "\nuser: bird watcher\npass: \"p&ss word+1\"\n" + extra));
  }

  // Returns what op raised, or an empty Error, which tests as false, when it raised nothing.
  static trisk::Error Raised(const std::function<void()>& op) {
    trisk::Error err;
    trisk::Catch(err, op);
    return err;
  }

  platform::testing::TempDir tmp_;
  std::string dir_;
  int files_ = 0;
};

// An absent port and timeout give 2666 and 2, an unknown key holding a list raises nothing, and a
// negative timeout is kept as written.
TEST_F(RozizeTest, InitAppliesDefaultsAndIgnoresUnknownKeys) {
  rozize r(kNoWorker);
  ASSERT_FALSE(Raised([&] { r.init(WriteSettings("user: u\nother: [1, 2]\n")); }));
  EXPECT_EQ(r.Port, 2666);
  EXPECT_EQ(r.Timeout, 2);
  EXPECT_EQ(r.User, "u");

  rozize negative(kNoWorker);
  ASSERT_FALSE(Raised([&] { negative.init(WriteSettings("port: 8123\ntimeout: -1\n")); }));
  EXPECT_EQ(negative.Port, 8123);
  EXPECT_EQ(negative.Timeout, -1);
}

// Any number the settings hold is a usable limit: the extremes neither overflow nor end up
// as a limit that has already passed.
TEST_F(RozizeTest, ExtremeTimeoutsStillExchange) {
  TestServer server([](const SeenRequest&) { return LoginReply("t"); });
  // The int64 minimum, -1 and the int64 maximum each read back unchanged, and login still succeeds
  // with each.
  for (const char* timeout : {"-9223372036854775808", "-1", "9223372036854775807"}) {
    SCOPED_TRACE(timeout);
    rozize r(kNoWorker);
    ASSERT_FALSE(Raised([&] { InitFor(r, server, std::string("timeout: ") + timeout + "\n"); }));
    EXPECT_EQ(std::to_string(r.Timeout), timeout);
    EXPECT_TRUE(r.login());
  }
}

TEST_F(RozizeTest, InitFailures) {
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string missing = dir_ + "/missing.yaml";
  // Each path is paired with the exact error text init must raise; an empty file and a file
  // holding only a comment both give "EOF".
  const Case kCases[] = {
      {"relative/settings.yaml", "'rozize'必须是绝对路径"},
      {missing, "open " + missing + ": no such file or directory"},
      {WriteSettings(""), "EOF"},
      {WriteSettings("# nothing\n"), "EOF"},
      {WriteSettings("port: x\n"),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into int64"},
  };
  for (const Case& c : kCases) {
    rozize r(kNoWorker);
    trisk::Error err = Raised([&] { r.init(c.path); });
    EXPECT_EQ(err.Text(), c.error) << c.path;
  }
  // An empty path falls back to kDefaultPath; the check runs only where that file is absent, so
  // the machine's own settings cannot change the outcome.
  if (!std::filesystem::exists(rozize::kDefaultPath)) {
    rozize r(kNoWorker);
    EXPECT_EQ(Raised([&] { r.init(""); }).Text(),
              std::string("open ") + rozize::kDefaultPath + ": no such file or directory");
  }
}

TEST_F(RozizeTest, FormBodiesAreByteExact) {
  TestServer server([](const SeenRequest& req) {
    if (req.target == "/api/login") return LoginReply("tok/en 1");
    return TestServer::Reply(200, "OK", R"({"code":200,"data":"ignored"})");
  });
  rozize r(kNoWorker);
  InitFor(r, server);
  // Before any login the token is empty, so this sends "keep=3&t="; the server's code 200 makes it
  // succeed.
  EXPECT_FALSE(r.pinLink(3));  // before any login: an empty token
  ASSERT_TRUE(r.login());
  EXPECT_FALSE(r.pinLink(3));
  EXPECT_FALSE(r.releaseLink());
  // A negative node is refused before anything is sent, so four requests are recorded, not five.
  EXPECT_EQ(r.pinLink(-1).Text(), "节点ID不能为负");

  // Fields come out sorted by key (keep before t, pass before user), with spaces as '+' and '/' as
  // %2F.
  const std::vector<std::string> want = {
      "keep=3&t=",
      "pass=p%26ss+word%2B1&user=bird+watcher",
      "keep=3&t=tok%2Fen+1",
      "keep=0&t=tok%2Fen+1",
  };
  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), want.size());  // nothing sent for the negative node
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    // Only the second request is the login; pinLink and releaseLink both post to /api/poll, keep=0
    // being the release.
    EXPECT_EQ(seen[i].target, i == 1 ? "/api/login" : "/api/poll");
    EXPECT_EQ(seen[i].headers["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[i].body, want[i]);
  }
}

TEST_F(RozizeTest, RequestBuildsQueriesAndReadsTheReplyData) {
  TestServer server([](const SeenRequest&) {
    return TestServer::Reply(200, "OK", R"({"code":200,"mesg":"","data":{"n":[1,2]},"x":1})");
  });
  rozize r(kNoWorker);
  InitFor(r, server);
  nlohmann::json data;
  // "api/x" gains a leading slash, the query is sorted by key with -1 written as a number, and
  // data receives only the reply's "data" member.
  EXPECT_FALSE(r.request("GET", "api/x", {{"b", "two words"}, {"a", std::int64_t{-1}}}, &data));
  EXPECT_EQ(data, nlohmann::json::parse(R"({"n":[1,2]})"));
  EXPECT_FALSE(r.request("DELETE", "/api/y", {}, &data));
  // PUT is refused before sending and leaves data null, so the server records only two requests.
  trisk::Error err = r.request("PUT", "/api/z", {}, &data);
  EXPECT_EQ(err.Text(), "unsupported method: PUT");
  EXPECT_TRUE(data.is_null());

  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/x?a=-1&b=two+words");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "DELETE");
  // With no parameters the target still ends in "?".
  EXPECT_EQ(seen[1].target, "/api/y?");
}

TEST_F(RozizeTest, EachLoginFailureBlocksKeepLinkUntilALaterSuccess) {
  struct Case {
    std::string name;
    std::string reply;  // the answer to the failing login
    std::string error;  // its text, or the start of it
    bool prefix_only;
  };
  // error is the text after the prefix; prefix_only marks causes whose tail comes from the JSON
  // library or the network. An empty reply ("hang-up") has the server close without answering.
  const Case kCases[] = {
      {"http 500",
       TestServer::Reply(500, "Internal Server Error", R"({"code":200,"data":{"token":"x"}})"),
       "HTTP/500 Internal Server Error", false},
      {"code 401", TestServer::Reply(200, "OK", R"({"code":401,"mesg":"bad password"})"),
       "VORN/bad password", false},
      {"token a number", TestServer::Reply(200, "OK", R"({"code":200,"data":{"token":42}})"),
       "rozize: the login reply holds no text \"token\"", false},
      {"data a text", TestServer::Reply(200, "OK", R"({"code":200,"data":"tok"})"),
       "rozize: the login reply holds no text \"token\"", false},
      {"no code", TestServer::Reply(200, "OK", R"({"data":{"token":"x"}})"), "VORN/", false},
      {"code a text", TestServer::Reply(200, "OK", R"({"code":"200"})"),
       "rozize: reply \"code\" is not an integer", false},
      {"not json", TestServer::Reply(200, "OK", "<html>", "text/html"), "[json.exception.", true},
      {"nested too deep",
       TestServer::Reply(
           200, "OK",
           R"({"code":200,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       "json: exceeded max depth", false},
      {"hang-up", "", "Post \"", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // login_reply is read on the server's thread and changed on this one, so both sides take mu.
    std::mutex mu;
    std::string login_reply = LoginReply("first");
    TestServer server([&](const SeenRequest& req) {
      std::lock_guard<std::mutex> lock(mu);
      if (req.target == "/api/login") return login_reply;
      return TestServer::Reply(200, "OK", R"({"code":200})");
    });
    rozize r(kNoWorker);
    InitFor(r, server);
    ASSERT_TRUE(r.login());
    {
      std::lock_guard<std::mutex> lock(mu);
      login_reply = c.reply;
    }
    // After this failed login, pinLink and releaseLink both return the same wrapped error and send
    // nothing, leaving two recorded requests.
    EXPECT_FALSE(r.login());
    trisk::Error err = r.pinLink(3);
    ASSERT_TRUE(err);
    const std::string prefix = "rozize服务异常: ";
    ASSERT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
    std::string cause = err.Text().substr(prefix.size());
    if (c.prefix_only) {
      EXPECT_EQ(cause.rfind(c.error, 0), 0u) << cause;
    } else {
      EXPECT_EQ(cause, c.error);
    }
    EXPECT_EQ(r.releaseLink().Text(), err.Text());
    EXPECT_EQ(server.Requests().size(), 2u);  // the two logins; no keep-link went out

    {
      std::lock_guard<std::mutex> lock(mu);
      login_reply = LoginReply("second");
    }
    // A successful login clears the failure; the next keep-link carries the new token "second" as
    // the fourth request.
    ASSERT_TRUE(r.login());
    EXPECT_FALSE(r.pinLink(4));
    std::vector<SeenRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].body, "keep=4&t=second");
  }
}

// Every reply is held until Release, so the login runs into its one-unit limit; pinLink then
// returns that failure, which names the login URL and says "timed out".
TEST_F(RozizeTest, TimeLimitEndsAnUnansweredExchange) {
  TestServer server([&](const SeenRequest&) -> std::string {
    server.WaitUntilReleased();
    return TestServer::Reply(200, "OK", R"({"code":200})");
  });
  rozize r(kNoWorker);
  InitFor(r, server, "timeout: 1\n");
  EXPECT_FALSE(r.login());
  trisk::Error err = r.pinLink(2);
  server.Release();
  const std::string want = "rozize服务异常: Post \"" + server.url() + "/api/login\": ";
  EXPECT_EQ(err.Text().rfind(want, 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("timed out"), std::string::npos) << err.Text();
}

// The keep-link is sent first and its reply held; the login started meanwhile must not be sent
// until that exchange ends.
TEST_F(RozizeTest, LoginWaitsForTheKeepLinkExchangeInProgress) {
  TestServer server([&](const SeenRequest& req) -> std::string {
    if (req.target == "/api/login") return LoginReply("t2");
    server.WaitUntilReleased();
    return TestServer::Reply(200, "OK", R"({"code":200})");
  });
  rozize r(kNoWorker);
  InitFor(r, server, "timeout: 60\n");
  trisk::Error pin_err = trisk::Error::New("not run");
  std::thread pin([&] { pin_err = r.pinLink(5); });
  ASSERT_TRUE(server.WaitForRequests(1));
  bool login_ok = false;
  std::thread login([&] { login_ok = r.login(); });
  // While the keep-link reply is held back, the login must not reach the server.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Requests().size(), 1u);
  server.Release();
  pin.join();
  login.join();
  EXPECT_FALSE(pin_err) << pin_err.Text();
  EXPECT_TRUE(login_ok);
  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/poll");
  EXPECT_EQ(seen[1].target, "/api/login");
}

TEST_F(RozizeTest, WorkerRetriesAfterAFailureAndStopsWithTheRecord) {
  std::mutex mu;
  int logins = 0;
  TestServer server([&](const SeenRequest& req) {
    if (req.target != "/api/login") return TestServer::Reply(200, "OK", R"({"code":200})");
    std::lock_guard<std::mutex> lock(mu);
    return ++logins == 1 ? TestServer::Reply(200, "OK", R"({"code":401,"mesg":"no"})")
                         : LoginReply("worker");
  });
  {
    // The first login gets code 401; the worker tries again after the 10 ms field and gets
    // "worker", then starts the hour-long wait.
    rozize r(rozize::Schedule{1h, 10ms, true});
    InitFor(r, server);
    // Both logins must have reached the server before the keep-link, so its body carries the
    // worker's token.
    ASSERT_TRUE(server.WaitForRequests(2));
    // The second login holds the lock from before its request until its reply is taken in,
    // so this keep-link goes out after it.
    EXPECT_FALSE(r.pinLink(7));
  }  // the destructor ends the hour-long wait
  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/login");
  EXPECT_EQ(seen[1].target, "/api/login");
  EXPECT_EQ(seen[2].body, "keep=7&t=worker");
}

// Collects trap reports so that a test can look at what reaches the log.
TEST_F(RozizeTest, PasswordNeverReachesReportsOrErrors) {
  // Every reply is a 401 with "denied", so the login fails and pinLink returns that failure.
  TestServer server([](const SeenRequest&) {
    return TestServer::Reply(200, "OK", R"({"code":401,"mesg":"denied"})");
  });
  platform::testing::CapturingWriter capture;
  trisk::SetLogWriter(&capture);
  rozize r(kNoWorker);
  InitFor(r, server);
  EXPECT_FALSE(r.login());
  trisk::Error err = r.pinLink(1);
  // The standard writer is restored before the checks, so later tests do not write into capture.
  trisk::SetLogWriter(&platform::Stderr());
  std::string reports = capture.Text();
  EXPECT_NE(reports.find("VORN/denied"), std::string::npos) << reports;
  // Both the raw password and its form-escaped spelling are searched for, in the reports and in
  // the returned error.
  for (const std::string& secret : {std::string("p&ss"), std::string("p%26ss")}) {
    EXPECT_EQ(reports.find(secret), std::string::npos) << reports;
    EXPECT_EQ(err.Text().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace station
