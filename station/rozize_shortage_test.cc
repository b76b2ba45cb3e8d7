// Rozize's replies read while memory runs out: a login and keep-link exchanges whose replies
// carry nested data, one refused with its data and one that breaks off inside nested lists. The
// reply document is parsed and let go on every way out, so nlohmann's destructor, which
// allocates to take nested values apart and may not throw, would end the process if it were
// left to it. This binary replaces operator new (platform/testing/failing_new.cc); each trial
// runs in a child process, the rozize stand-in in the test's own process.

#include <cstdint>
#include <fstream>
#include <new>
#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "platform/http/client.h"
#include "platform/http/test_server.h"
#include "platform/testing/failing_allocations.h"
#include "platform/testing/temp_dir.h"
#include "station/rozize.h"

namespace station {
namespace {

using platform::http::testing::SeenRequest;
using platform::http::testing::TestServer;
using platform::testing::FailingAllocations;
using namespace std::chrono_literals;

// The login's answer, and the keep-link answer for each node: kept with nested data, refused
// with nested data, cut off.
std::string Answer(const SeenRequest& req) {
  if (req.target == "/api/login") {
    return TestServer::Reply(
        200, "OK",
        R"({"code":200,"mesg":"welcome","data":{"token":"tok-1","roles":["watcher","admin"],)"
        R"("links":{"kept":[3,[4,{"since":[2024,5]}]]}}})");
  }
  if (req.body.starts_with("keep=3&")) {
    return TestServer::Reply(200, "OK",
                             R"({"code":200,"data":{"kept":[3,{"links":[1,[2,{"x":[5]}]]}]}})");
  }
  if (req.body.starts_with("keep=4&")) {
    return TestServer::Reply(
        200, "OK", R"({"code":401,"mesg":"token expired","data":{"tried":[4,{"at":[1,[2]]}]}})");
  }
  return TestServer::Reply(200, "OK", R"({"code":200,"data":{"kept":[5,{"links":[1,[2,)");
}

// One exchange under trial: the login (node < 0), or a keep-link request for a node.
struct Case {
  const char* name;
  std::int64_t node;
  const char* outcome_begins;  // the outcome with memory to spare, or its beginning
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"LoginWithNestedData", -1, "ok"},
    {"KeptWithNestedData", 3, "ok"},
    {"RefusedWithNestedData", 4, "VORN/token expired"},
    {"CutOffInsideNestedLists", 5, "[json.exception.parse_error.101] parse error"},
};

std::string Outcome(rozize& r, std::int64_t node) {
  if (node < 0) return r.login() ? "ok" : "login failed";
  const trisk::Error err = r.pinLink(node);
  return err ? err.Text() : "ok";
}

class RozizeShortageTest : public ::testing::TestWithParam<Case> {};

// The client of a sweep, made (and logged in, unless the login is under trial) before the
// trials, each of which has it as it stands then; the exchange, and what it must give again
// once memory is back.
struct Sweep {
  rozize* client = nullptr;
  std::int64_t node = 0;
  std::string want;
};
Sweep* sweep = nullptr;

int Trial(long k, bool lasting) {
  return FailingAllocations::RunAgain(
      k, lasting, [] { return Outcome(*sweep->client, sweep->node); }, sweep->want);
}

TEST_P(RozizeShortageTest, ReplyIsReadAndLetGoWithoutEndingTheProcess) {
  const platform::Status prepared = platform::http::PrepareClient();
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  TestServer server(Answer);
  const std::string settings = tmp.path() + "/settings.yaml";
  std::ofstream(settings) << "port: " << server.port() << "\nuser: u\npass: p\n";
  const std::int64_t node = GetParam().node;
  // A keep-link request is sent only after a login.
  const auto ready = [&](rozize& r) {
    r.init(settings);
    return node < 0 || r.login();
  };
  rozize client(rozize::Schedule{1h, 1h, false});
  ASSERT_TRUE(ready(client));
  Sweep s{.client = &client, .node = node, .want = ""};
  // The stand-in answers every exchange alike, so a first one tells what each must give.
  {
    rozize first(rozize::Schedule{1h, 1h, false});
    ASSERT_TRUE(ready(first));
    s.want = Outcome(first, node);
  }
  ASSERT_TRUE(s.want.starts_with(GetParam().outcome_begins)) << s.want;
  sweep = &s;
  EXPECT_EQ(FailingAllocations::RunTrials(Trial), "");
}

INSTANTIATE_TEST_SUITE_P(Exchanges, RozizeShortageTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace station
