// JSON request bodies of nested members read, answered and traced while memory runs out. A
// member that holds a list is parsed to find its texts, a body that breaks off is parsed until it
// fails, and every reply is copied into the request's trace context: nlohmann's destructor
// allocates to take nested values apart and may not throw, so a nested value that is let go, or
// copied only halfway, during a shortage would end the process. This binary replaces operator
// new (platform/testing/failing_new.cc); each trial runs in a child process.

#include <cstdint>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/json.h"
#include "platform/testing/failing_allocations.h"
#include "vorn/api/api.h"
#include "vorn/cors/cors.h"
#include "vorn/internal/fake_response_writer.h"
#include "vorn/internal/panic.h"
#include "vorn/param/param.h"
#include "vorn/prepare.h"
#include "vorn/reply.h"

namespace vorn::api {
namespace {

using platform::testing::FailingAllocations;

// Answers with the declared "id" and the texts of every other member, so that the reply carries
// nested data as the station's camera list does. The test's own code: it takes apart what a
// shortage leaves of its data.
ActionResult Members(arg::Args& args, platform::http::ResponseWriter&, platform::http::Request&) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  const platform::DismantleOnExit teardown(data);
  data["id"] = arg::Get<std::int64_t>(args, "id");
  nlohmann::ordered_json& members = data["members"] = nlohmann::ordered_json::object();
  if (const internal::Values* extras = args.Extras()) {
    // An ordered object copies its members whole as it grows: it gets its room first.
    members.get_ref<nlohmann::ordered_json::object_t&>().reserve(extras->size());
    for (const auto& [name, texts] : *extras) {
      nlohmann::ordered_json& list = members[name] = nlohmann::ordered_json::array();
      for (const std::string& text : texts) list.push_back(text);
    }
  }
  return vorn::Reply(200).WithOrderedData(std::move(data));
}

platform::http::Request Post(std::string body) {
  platform::http::Request r;
  r.method = "POST";
  r.target = r.path = "/birds";
  r.header.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// What the client receives.
std::string Answer(API& api, platform::http::Request r) {
  vorn::testing::FakeResponseWriter w;
  api.ServeHTTP(w, r);
  return std::to_string(w.status()) + " " + w.body;
}

struct Case {
  const char* name;
  const char* body;
  const char* answer_begins;  // what the client receives with memory to spare, or its beginning
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Lists of texts, lists and objects nested in lists and objects; and a body that breaks off
// inside nested lists, which the reader builds halfway before it fails.
const Case kCases[] = {
    {"WholeBody",
     R"({"id": 7, "tags": ["kestrel", null], "seen": {"at": [6, {"dawn": [5]}]}, "pairs": [[1]]})",
     "200 {\n    \"code\": 200,\n    \"data\": {\n        \"id\": 7,\n"
     "        \"members\": {\n"
     "            \"pairs\": [\n                \"[[1]]\"\n            ],\n"
     "            \"seen\": [\n                \"{\\\"at\\\": [6, {\\\"dawn\\\": [5]}]}\"\n"
     "            ],\n"
     "            \"tags\": [\n                \"kestrel\",\n                \"\"\n            ]\n"
     "        }\n    }\n}\n"},
    {"BrokenBody", R"({"id": 7, "tags": ["kestrel", ["merlin", {"at": [6, 40]}], "hobby", )",
     "200 {\n    \"code\": 500,\n    \"data\": {\n"},
};

class RequestShortageTest : public ::testing::TestWithParam<Case> {};

// The endpoint and the request of a sweep, and the answer it must give again once memory is back.
struct Sweep {
  std::shared_ptr<API> api = New("/birds")->WithHandlers(
      handler::New("POST").WithParams(param::New<std::int64_t>("id")).WithActions(Members));
  platform::http::Request request;
  std::string want;
};
Sweep* sweep = nullptr;

int Trial(long k, bool lasting) {
  return FailingAllocations::RunAgain(
      k, lasting, [] { return Answer(*sweep->api, sweep->request); }, sweep->want);
}

TEST_P(RequestShortageTest, IsAnsweredWithoutEndingTheProcess) {
  const platform::Status prepared = PrepareLibraries();
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  cors::SetGlobalPolicy(cors::AllowAll());
  // Reports of trapped failures would fill the output, one for each trial.
  internal::SetFailureLogHook([](const std::string&, const std::vector<std::string>&) {});
  Sweep s;
  s.request = Post(GetParam().body);
  s.want = Answer(*s.api, s.request);
  ASSERT_TRUE(s.want.starts_with(GetParam().answer_begins)) << s.want;
  sweep = &s;
  EXPECT_EQ(FailingAllocations::RunTrials(Trial), "");
}

INSTANTIATE_TEST_SUITE_P(JSON, RequestShortageTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace vorn::api
