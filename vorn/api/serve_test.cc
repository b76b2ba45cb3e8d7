// The request pipeline on the wire: a real loopback server in front of an endpoint set shaped
// like the station's.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "trisk/trisk.h"
#include "vorn/api/serve_test_support.h"
#include "vorn/internal/panic.h"
#include "vorn/trace.h"

namespace vorn::testing {
namespace {

// gtest builds a new fixture for each test, so every test gets its own Station;
// MethodsAnsweredByThePipeline relies on that Station's runs count starting at zero.
class ServeTest : public ::testing::Test {
 protected:
  Station station_;
};

// The shared beginning of the 400 message for an 'id' that fails integer conversion; tests append
// the quoted input and the reason.
constexpr char kInvalid[] = "argument 'id' is not valid (strconv.ParseInt: parsing ";

// A path segment is parsed as an int64 that takes base prefixes and underscores: 0x1F gives 31, a
// leading 0 means octal so 010 gives 8 and 09 is invalid syntax, a single underscore between
// digits is dropped (1_000 gives 1000) while 1__0 is refused, and one past INT64_MAX is out of
// range.
TEST_F(ServeTest, PathIntegerConversion) {
  struct Case {
    const char* path;
    std::vector<std::int64_t> ids;  // when accepted
    const char* mesg;               // when refused: the whole message
  };
  // %25d decodes to %d and %25%25s%5C to %%s followed by a backslash; the message quotes the
  // decoded text, escaping the backslash, and never treats it as a format.
  const Case cases[] = {
      {"/x/7", {7}, nullptr},
      {"/x/-5", {-5}, nullptr},
      {"/x/0x1F", {31}, nullptr},
      {"/x/1_000", {1000}, nullptr},
      {"/x/010", {8}, nullptr},
      {"/x/9223372036854775807", {INT64_MAX}, nullptr},
      {"/x/-9223372036854775808", {INT64_MIN}, nullptr},
      {"/x/abc",
       {},
       "argument 'id' is not valid (strconv.ParseInt: parsing \"abc\": invalid syntax)"},
      {"/x/9223372036854775808",
       {},
       "argument 'id' is not valid (strconv.ParseInt: parsing \"9223372036854775808\": value out "
       "of range)"},
      {"/x/09",
       {},
       "argument 'id' is not valid (strconv.ParseInt: parsing \"09\": invalid syntax)"},
      {"/x/1__0",
       {},
       "argument 'id' is not valid (strconv.ParseInt: parsing \"1__0\": invalid syntax)"},
      // The client's "%d" is data, never a placeholder.
      {"/x/%25d",
       {},
       "argument 'id' is not valid (strconv.ParseInt: parsing \"%d\": invalid syntax)"},
      {"/x/%25%25s%5C",
       {},
       "argument 'id' is not valid (strconv.ParseInt: parsing \"%%s\\\\\": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The runs count before the call tells whether an action ran for this path.
    const int runs_before = station_.runs;
    auto resp = station_.Call("GET", c.path);
    ASSERT_TRUE(resp.ok);
    // Refusals arrive with HTTP status 200 as well; the outcome is the code inside the JSON
    // document.
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header["content-type"], "application/json");
    nlohmann::json doc = Document(resp);
    if (c.mesg == nullptr) {
      EXPECT_EQ(doc["code"], 200);
      EXPECT_EQ(doc["data"]["ids"], nlohmann::json(c.ids));
      EXPECT_EQ(station_.runs, runs_before + 1);
    } else {
      // A refused argument yields exactly three members: code 400, empty-text data and the
      // conversion message.
      EXPECT_EQ(doc, (nlohmann::json{{"code", 400}, {"data", ""}, {"mesg", c.mesg}}));
      EXPECT_EQ(station_.runs, runs_before) << "no action runs for an invalid argument";
    }
  }
}

// A declared argument takes its values from the first source that has any, in the order path,
// query, URL-encoded body, header; a JSON body also wins over a header.
TEST_F(ServeTest, SourcePrecedence) {
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    const char* body;
    nlohmann::json ids;
  };
  // Edge cases traced below: null gives the single value 0, an empty list gives no value even when
  // a header has one, an empty JSON body gives none without failing, text after a complete object
  // is ignored, and "0x10" in JSON converts to 16.
  const Case cases[] = {
      // path over query over header
      {"GET", "/x/5?id=abc", "X-Id: abc\r\n", "", {5}},
      // two query values in order; Get takes the first
      {"POST", "/post?id=1&id=2", "", "", {1, 2}},
      // a header alone supplies the value
      {"POST", "/post", "X-ID: 12\r\n", "", {12}},
      // query over URL-encoded body
      {"POST",
       "/post?id=3",
       "Content-Type: application/x-www-form-urlencoded\r\n",
       "id=1&id=2",
       {3}},
      {"POST", "/post", "Content-Type: application/x-www-form-urlencoded\r\n", "id=1&id=2", {1, 2}},
      // URL-encoded body over header
      {"POST",
       "/post",
       "X-Id: 9\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       "id=4",
       {4}},
      // JSON body: member names normalised, raw numbers converted
      {"POST", "/post", "Content-Type: application/json\r\n", R"({"Id": 7})", {7}},
      {"POST",
       "/post",
       "Content-Type: application/json; charset=utf-8\r\n",
       R"({"id":"0x10"})",
       {16}},
      {"POST", "/post", "Content-Type: application/json\r\n", R"({"id":["1","2"]})", {1, 2}},
      {"POST", "/post", "Content-Type: application/json\r\n", R"({"id":null})", {0}},
      {"POST", "/post", "X-Id: 9\r\nContent-Type: application/json\r\n", R"({"id":[]})",
       nlohmann::json::array()},
      {"POST", "/post", "Content-Type: application/json\r\n", "", nlohmann::json::array()},
      {"POST", "/post", "Content-Type: application/json\r\n", R"({"id":8} trailing)", {8}},
      // outside forms an undecodable query pair is only dropped
      {"POST", "/post?q=%zz", "Content-Type: application/json\r\n", R"({"id":8})", {8}},
      {"POST", "/post?q=%zz&id=2", "", "", {2}},
      // other media types and methods supply nothing from the body
      {"POST", "/post", "Content-Type: text/plain\r\n", "id=4", nlohmann::json::array()},
      {"GET", "/x/3", "Content-Type: application/json\r\n", "[1]", {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    // Headers are passed as CRLF-terminated header lines; the body is sent as given.
    auto resp = station_.Call(c.method, c.target, c.headers, c.body);
    nlohmann::json doc = Document(resp);
    // On a code other than 200 the raw body is printed, to show the message.
    EXPECT_EQ(doc["code"], 200) << resp.body;
    EXPECT_EQ(doc["data"]["ids"], c.ids);
  }
}

// On /x no argument named id is declared, so id=abc is neither converted nor refused but kept as
// raw text among the extras, and get_id and get_other both read 0. The header X-Trace-Note appears
// as the extra trace-note, lower-cased and without its X- prefix, and the undecodable pair bad=%zz
// is dropped rather than failing the request.
TEST_F(ServeTest, UndeclaredNamesStayExtras) {
  auto doc = Document(station_.Call("GET", "/x?id=abc&other=5&bad=%zz", "X-Trace-Note: n\r\n"));
  EXPECT_EQ(doc["code"], 200);
  EXPECT_EQ(doc["data"]["get_id"], 0);
  EXPECT_EQ(doc["data"]["get_other"], 0) << "an extra is not a declared argument";
  EXPECT_EQ(doc["data"]["args"]["id"], nlohmann::json({"abc"}));
  EXPECT_EQ(doc["data"]["args"]["trace-note"], nlohmann::json({"n"}));
  EXPECT_FALSE(doc["data"]["args"].contains("bad")) << "undecodable pairs are dropped";
}

// A JSON body that is not an object, or that is cut off, fails argument parsing before any action
// runs; the reply data names parseArgs with the method and the full target.
TEST_F(ServeTest, JSONBodyTextsAndFailures) {
  // A body that is not an object is refused before any action runs.
  for (const char* body : {"[1,2]", "\"id\"", "{\"id\":", "nul", "7"}) {
    SCOPED_TRACE(body);
    const int runs_before = station_.runs;
    auto resp = station_.Call("POST", "/post?q=1", "Content-Type: application/json\r\n", body);
    nlohmann::json doc = Document(resp);
    // A parse failure is still sent with HTTP status 200; only the document's code is 500.
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(doc["code"], 500);
    EXPECT_EQ(doc["data"],
              (nlohmann::json{{"func", "parseArgs"}, {"method", "POST"}, {"uri", "/post?q=1"}}));
    EXPECT_FALSE(doc.value("mesg", "").empty());
    EXPECT_EQ(station_.runs, runs_before);
  }
  // Non-text members reach the conversion as their raw JSON text.
  auto doc = Document(
      station_.Call("POST", "/post", "Content-Type: application/json\r\n", R"({"id":true})"));
  // true reaches the int64 conversion as the text true and is refused with code 400.
  EXPECT_EQ(doc["code"], 400);
  EXPECT_EQ(doc["mesg"], std::string(kInvalid) + "\"true\": invalid syntax)");
  doc = Document(
      station_.Call("POST", "/post", "Content-Type: application/json\r\n", R"({"id":{"a":"%d"}})"));
  // An object member is passed as its compact JSON text; the quoted message escapes its inner
  // quotes, and its %d stays literal.
  EXPECT_EQ(doc["mesg"], std::string(kInvalid) + R"("{\"a\":\"%d\"}": invalid syntax))");
}

// The big body holds an 11 MiB filler field, a file part named id and a plain id part. Only the
// plain part supplies id, so ids is [9], and sizes shows the filler arrived whole at 11 * 1024 *
// 1024 = 11534336 bytes.
TEST_F(ServeTest, FormBodies) {
  const std::string boundary = "b0undary";
  // Builds one multipart part: the dash-boundary line, a form-data disposition, an empty line and
  // the body, ending in CRLF. The closing delimiter is appended separately.
  auto part = [&](const std::string& disposition, const std::string& body) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" +
           body + "\r\n";
  };
  const std::string multipart_type =
      "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  // File parts supply nothing; a body past the 10 MiB memory bound of a streaming reader is
  // still read whole.
  const std::string big = part("name=\"filler\"", std::string(11 * 1024 * 1024, 'z')) +
                          part("name=\"id\"; filename=\"id.txt\"", "77") +
                          part("name=\"id\"", "9") + "--" + boundary + "--\r\n";
  auto doc = Document(station_.Call("POST", "/post/sizes", multipart_type, big));
  EXPECT_EQ(doc["code"], 200);
  EXPECT_EQ(doc["data"]["ids"], nlohmann::json({9}));
  EXPECT_EQ(doc["data"]["sizes"], (nlohmann::json{{"filler", {11 * 1024 * 1024}}}));

  // A form reads the query string too, so an undecodable query fails a form body.
  struct Bad {
    const char* target;
    const char* type;
    std::string body;
  };
  // Each case fails body parsing: an undecodable form value, an undecodable query beside a form
  // body, a multipart body without its boundary line, and a multipart type without a boundary
  // parameter. Outside forms the same %zz query is only dropped, as SourcePrecedence shows.
  const Bad bad[] = {
      {"/post", "application/x-www-form-urlencoded", "id=%zz"},
      {"/post?q=%zz", "application/x-www-form-urlencoded", "id=1"},
      {"/post", "multipart/form-data; boundary=b0undary", "no boundary line here"},
      {"/post?q=%zz", "multipart/form-data; boundary=b0undary",
       part("name=\"id\"", "1") + "--" + boundary + "--\r\n"},
      {"/post", "multipart/form-data", part("name=\"id\"", "1")},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string(b.target) + " " + b.type);
    doc = Document(
        station_.Call("POST", b.target, std::string("Content-Type: ") + b.type + "\r\n", b.body));
    // The failure has the same shape as a broken JSON body: code 500, with data naming parseArgs,
    // the method and the target.
    EXPECT_EQ(doc["code"], 500);
    EXPECT_EQ(doc["data"],
              (nlohmann::json{{"func", "parseArgs"}, {"method", "POST"}, {"uri", b.target}}));
    EXPECT_FALSE(doc.value("mesg", "").empty());
  }
}

// HEAD to an endpoint without its own HEAD handler is answered from the handler map. Allow lists
// the methods in byte order and skips "*", so /star, served only by "*", gets an Allow header that
// is present but empty. Date is an HTTP date ending in GMT.
TEST_F(ServeTest, MethodsAnsweredByThePipeline) {
  auto head = station_.Call("HEAD", "/x");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header["allow"], "DELETE, GET");
  EXPECT_FALSE(head.header["date"].empty());
  EXPECT_EQ(head.header["date"].substr(head.header["date"].size() - 4), " GMT");
  EXPECT_EQ(station_.Call("HEAD", "/x/1").header["allow"], "GET");
  auto star = station_.Call("HEAD", "/star");
  EXPECT_EQ(star.status, 200);
  EXPECT_EQ(star.header.count("allow"), 1u);
  EXPECT_EQ(star.header["allow"], "");
  EXPECT_EQ(station_.runs, 0) << "the automatic HEAD answer runs no action";

  // The "*" handler takes every other method.
  EXPECT_EQ(Document(station_.Call("PATCH", "/star"))["code"], 200);
  // PATCH has no handler of its own on /star, so the "*" handler ran it and runs rose to 1.
  EXPECT_EQ(station_.runs, 1);

  // /x has DELETE and GET handlers and no "*", so POST gets the plain-text 405. Without an Origin
  // header no Access-Control-Allow-Origin is set; with one, the cross-origin policy, which runs
  // before the handler choice, still adds it to the 405.
  auto post = station_.Call("POST", "/x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method Not Allowed\n");
  EXPECT_EQ(post.header["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(post.header["x-content-type-options"], "nosniff");
  EXPECT_EQ(post.header.count("access-control-allow-origin"), 0u);
  auto cross = station_.Call("POST", "/x", "Origin: https://birds.example\r\n");
  EXPECT_EQ(cross.status, 405);
  EXPECT_EQ(cross.header["access-control-allow-origin"], "https://birds.example");

  // OPTIONS has no handler on /x/3, so the pipeline writes nothing more. With an Origin, the
  // policy's preflight answer goes out: 204 with the allowed methods. Without one, the test
  // expects 200 with an empty body, and no action runs.
  auto preflight = station_.Call("OPTIONS", "/x/3", "Origin: https://birds.example\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header["access-control-allow-methods"],
            "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  auto options = station_.Call("OPTIONS", "/x/3");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(station_.runs, 1);
}

// A raised failure and a thrown exception both become code 500 with empty data and the fixed
// kTechnicalIssueMessage, and their text appears only in the captured report. An action result of
// type int is reported as an invalid action reply. Replies expected with % or %d show them as
// literal text.
TEST_F(ServeTest, ActionResults) {
  struct Case {
    const char* path;
    nlohmann::json doc;   // the whole reply document
    const char* failure;  // the reported failure text, or nullptr for no report
  };
  const Case cases[] = {
      {"/act/raise",
       {{"code", 500}, {"data", ""}, {"mesg", internal::kTechnicalIssueMessage}},
       "camera table is corrupt"},
      {"/act/number",
       {{"code", 500}, {"data", ""}, {"mesg", internal::kTechnicalIssueMessage}},
       "invalid action reply 'int'"},
      {"/act/error", {{"code", 500}, {"mesg", "disk 100% full (%d)"}}, nullptr},
      {"/act/none", {{"code", 501}, {"mesg", "Not Implemented"}}, nullptr},
      {"/act/chain", {{"code", 500}, {"mesg", "action chain broken"}}, nullptr},
      {"/act/reply", {{"code", 418}, {"mesg", "node 1,234 is brewing"}}, nullptr},
      {"/act/throw",
       {{"code", 500}, {"data", ""}, {"mesg", internal::kTechnicalIssueMessage}},
       "pump 100% stalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      // The captured failures are guarded by captured.mu; clearing them before each case lets the
      // check below expect exactly one report per failing request.
      std::lock_guard<std::mutex> lock(station_.captured.mu);
      station_.captured.failures.clear();
    }
    auto resp = station_.Call("GET", c.path);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Document(resp), c.doc);
    EXPECT_EQ(resp.header["content-language"], "en");
    std::lock_guard<std::mutex> lock(station_.captured.mu);
    if (c.failure == nullptr) {
      EXPECT_TRUE(station_.captured.failures.empty());
      continue;
    }
    ASSERT_EQ(station_.captured.failures.size(), 1u);
    const Captured::Failure& f = station_.captured.failures[0];
    EXPECT_EQ(f.text, c.failure);
    EXPECT_FALSE(f.trace.empty());
    // Every frame starts with '(', and when a platform source root is known no frame contains it.
    for (const std::string& entry : f.trace) {
      EXPECT_EQ(entry.front(), '(') << entry;
      if (!internal::PlatformSourceRoot().empty()) {
        EXPECT_EQ(entry.find(internal::PlatformSourceRoot()), std::string::npos) << entry;
      }
    }
  }
  // The process goes on serving after every failure.
  EXPECT_EQ(Document(station_.Call("GET", "/x/1"))["code"], 200);
}

TEST_F(ServeTest, RaisedFailureTraceNamesTheAction) {
  station_.Call("GET", "/act/raise");
  std::lock_guard<std::mutex> lock(station_.captured.mu);
  ASSERT_EQ(station_.captured.failures.size(), 1u);
  bool names_action = false;
  // At least one frame must name serve_test_support.cc, the file holding the raising action.
  for (const std::string& entry : station_.captured.failures[0].trace) {
    names_action = names_action || entry.find("serve_test_support.cc") != std::string::npos;
  }
  EXPECT_TRUE(names_action) << "the frame of the raising action is in the report";
}

// Also in the optimised build, where the raiser, the action and the trap are expanded inline.
TEST_F(ServeTest, FailureTraceStartsAtTheRaiserByQualifiedName) {
  station_.Call("GET", "/act/deep");
  std::lock_guard<std::mutex> lock(station_.captured.mu);
  ASSERT_EQ(station_.captured.failures.size(), 1u);
  const Captured::Failure& f = station_.captured.failures[0];
  EXPECT_EQ(f.text, "pressure 12 bar too high");
  // Each entry reads "(file:line) function"; the text after the first ") " is taken as the
  // function name.
  std::string all;
  std::vector<std::string> functions;
  for (const std::string& entry : f.trace) {
    all += entry + "\n";
    functions.push_back(entry.substr(entry.find(") ") + 2));
  }
  // Innermost first, the frames must be the raiser CheckPressure, then Prime, then a lambda inside
  // Station's constructor. pump::kRaiseLine pins the line of the raise in the first frame.
  ASSERT_GE(functions.size(), 3u) << all;
  EXPECT_EQ(f.trace[0].rfind("(", 0), 0u) << all;
  EXPECT_NE(f.trace[0].find("serve_test_support.cc:" + std::to_string(pump::kRaiseLine) + ")"),
            std::string::npos)
      << all;
  EXPECT_EQ(functions[0], "vorn::testing::pump::CheckPressure") << all;
  EXPECT_EQ(functions[1], "vorn::testing::pump::Prime") << all;
  EXPECT_EQ(functions[2].rfind("vorn::testing::Station::Station::{lambda}::operator()", 0), 0u)
      << all;
  // No frame may be unqualified or belong to trisk, the standard library, reserved names or the
  // trap's helpers.
  for (const std::string& fn : functions) {
    EXPECT_NE(fn.find("::"), std::string::npos) << "unqualified: " << fn << "\n" << all;
    for (const char* unwanted : {"trisk::", "std::", "__", "RunTrapped", "Catch<"}) {
      EXPECT_EQ(fn.find(unwanted), std::string::npos) << fn << "\n" << all;
    }
  }
}

// The action writes 202 and its own body and returns no reply. The pipeline therefore builds one
// from the responser, so the ended trace is raw, with code 202, the text/plain type set before the
// write, and the reason phrase Accepted as its message.
TEST_F(ServeTest, ActionWritingItsOwnAnswer) {
  auto resp = station_.Call("GET", "/act/self");
  EXPECT_EQ(resp.status, 202);
  EXPECT_EQ(resp.body, "own answer");
  EXPECT_EQ(resp.header["content-language"], "en");
  std::lock_guard<std::mutex> lock(station_.captured.mu);
  ASSERT_FALSE(station_.captured.ended.empty());
  const Captured::Ended& e = station_.captured.ended.back();
  EXPECT_EQ(e.route, "/act/self");
  ASSERT_TRUE(e.had_reply);
  EXPECT_TRUE(e.raw);
  EXPECT_EQ(e.code, 202);
  EXPECT_EQ(e.mime, "text/plain");
  EXPECT_EQ(e.mesg, "Accepted");
}

// A refused argument and a raised failure both reach the exit hook. The first ends with code 400
// under the route template /x/{id}; the second ends with code 500 and is not raw.
TEST_F(ServeTest, EveryTracedRequestEndsWithItsReply) {
  station_.Call("GET", "/x/abc");
  station_.Call("GET", "/act/raise");
  std::lock_guard<std::mutex> lock(station_.captured.mu);
  ASSERT_EQ(station_.captured.ended.size(), 2u);
  EXPECT_EQ(station_.captured.ended[0].route, "/x/{id}");
  EXPECT_EQ(station_.captured.ended[0].code, 400);
  EXPECT_EQ(station_.captured.ended[1].code, 500);
  EXPECT_FALSE(station_.captured.ended[1].raw);
}

TEST_F(ServeTest, ActionsFindTheirOwnTraceContextThroughTheRequest) {
  std::vector<std::thread> clients;
  std::atomic<int> mismatches{0};
  // The id i * 100 + n keeps all 80 requests distinct; for example, thread 3's fifth request uses
  // id 304. The data each action returns must match its own path, route and id.
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        const std::string path = "/act/trace/" + std::to_string(i * 100 + n);
        const nlohmann::json data = Document(station_.Call("GET", path))["data"];
        const nlohmann::json want = {{"span_name", "GET " + path},
                                     {"route", "/act/trace/{id}"},
                                     {"own_args", true},
                                     {"own_request", true},
                                     {"id", i * 100 + n}};
        if (data != want) {
          ++mismatches;
          ADD_FAILURE() << path << ": " << data.dump();
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(mismatches, 0);
}

// The hooks are the service's code; a hook that raises must cost neither the answer nor the
// process.
TEST_F(ServeTest, RaisingHooksEndNothing) {
  // Both hooks raise. The setters return the previous hooks, which are put back afterwards so
  // later tests keep them.
  TraceExitHook exit_hook = SetTraceExitHook([](TraceContext&) { trisk::Raise("exporter down"); });
  internal::FailureLogHook failure_hook = internal::SetFailureLogHook(
      [](const std::string&, const std::vector<std::string>&) { trisk::Raise("log full"); });
  auto failed = station_.Call("GET", "/act/raise");
  auto fine = station_.Call("GET", "/x/5");
  SetTraceExitHook(std::move(exit_hook));
  internal::SetFailureLogHook(std::move(failure_hook));

  // Neither raising hook changes the answer: it is still 200 carrying the fixed 500 document, and
  // the requests that follow are served normally.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(
      Document(failed),
      (nlohmann::json{{"code", 500}, {"data", ""}, {"mesg", internal::kTechnicalIssueMessage}}));
  EXPECT_EQ(Document(fine)["data"]["ids"], nlohmann::json({5}));
  EXPECT_EQ(Document(station_.Call("GET", "/x/6"))["data"]["ids"], nlohmann::json({6}));
}

TEST_F(ServeTest, ConcurrentRequestsKeepTheirOwnLanguage) {
  std::vector<std::thread> clients;
  std::atomic<int> mismatches{0};
  // Even threads ask for zh-Hans and get it; odd threads ask for fr and get en. The message must
  // stay identical in both languages, so a printer leaking between concurrent requests would show
  // up as a mismatch.
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      const bool zh = i % 2 == 0;
      for (int n = 0; n < 10; ++n) {
        auto resp = station_.Call("GET", "/act/reply",
                                  zh ? "Accept-Language: zh-Hans\r\n" : "Accept-Language: fr\r\n");
        const std::string lang = resp.header["content-language"];
        if (lang != (zh ? "zh-Hans" : "en")) ++mismatches;
        if (Document(resp)["mesg"] != "node 1,234 is brewing") ++mismatches;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vorn::testing
