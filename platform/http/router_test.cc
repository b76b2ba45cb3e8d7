/*
 * Drives a Router through a TestServer with real requests; each pattern's handler echoes its own
 * text and wildcard values, so a response body names the winning pattern. Cases cover the most
 * specific match, 301 redirects to clean or slash-ended paths, the 404 fallback and refused
 * registrations.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/http.h"
#include "platform/http/test_client.h"

namespace platform::http {
namespace {

using testing::Get;
using testing::TestServer;

// Answers with the matched pattern's name and its wildcard values.
void Register(Router& router, const std::string& pattern) {
  // The body is the pattern followed by " name=value" per wildcard, e.g. "/x/{name}/y name=q".
  router.HandleFunc(pattern, [pattern](ResponseWriter& w, Request& r) {
    std::string body = pattern;
    for (const auto& [k, v] : r.path_values) body += " " + k + "=" + v;
    w.Write(body);
  });
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No two of these conflict, and "/" catches every path the others miss.
    for (const char* p : {"/", "/vod/", "/api/vod", "/api/vod/{id}", "/api/", "/a/b/", "/a/b/c/",
                          "/x/{name}/y", "/x/z/y"}) {
      Register(router_, p);
    }
    server_ = std::make_unique<TestServer>(router_);
  }
  Router router_;
  std::unique_ptr<TestServer> server_;
};

// "/api/vod/7/x" is one segment too long for "/api/vod/{id}", so the subtree "/api/" takes it.
TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/player.js", "/"},
      {"/vod/", "/vod/"},
      {"/vod/stream.m3u8", "/vod/"},
      {"/vod/a/b.ts", "/vod/"},
      {"/api/vod", "/api/vod"},
      {"/api/vod/7", "/api/vod/{id} id=7"},
      {"/api/vod/", "/api/"},  // a wildcard never takes an empty segment
      {"/api/vod/7/x", "/api/"},
      {"/api/other", "/api/"},
      {"/a/b/x", "/a/b/"},
      {"/a/b/c/x", "/a/b/c/"},  // the longer subtree
      {"/x/z/y", "/x/z/y"},     // literal over wildcard
      {"/x/q/y", "/x/{name}/y name=q"},
      {"/api/vod/a%20b?k=v", "/api/vod/{id} id=a b"},  // values arrive unescaped
  };
  for (const Case& c : cases) {
    auto r = Get(server_->port(), c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.want) << c.target;
  }
}

// "/vod", "/a/b" and "/a/b/c" go to their subtree roots; the others differ from their cleaned
// form. Each keeps its query and gets the HTML type Redirect adds for GET.
TEST_F(RouterTest, UncleanPathsRedirectToCleanForm) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/vod", "/vod/"},
      {"/vod?x=1", "/vod/?x=1"},
      {"/a//b/x", "/a/b/x"},
      {"/vod/./stream.m3u8", "/vod/stream.m3u8"},
      {"/vod/../api/vod?q=a%20b", "/api/vod?q=a%20b"},
      {"/vod/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd"},
      {"/vod/..%2f..%2fsecret", "/secret"},
      {"/a/b", "/a/b/"},
      {"/a/b/c", "/a/b/c/"},
  };
  for (const Case& c : cases) {
    auto r = Get(server_->port(), c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header["location"], c.location) << c.target;
    EXPECT_EQ(r.header["content-type"], "text/html; charset=utf-8") << c.target;
  }
}

// Without a "/" pattern nothing matches, so the router's NotFound answers.
TEST(RouterNoMatchTest, NotFoundWithoutCatchAll) {
  Router router;
  Register(router, "/api/vod");
  TestServer server(router);
  auto r = Get(server.port(), "/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.header["x-content-type-options"], "nosniff");
}

// "/a/{x}/b" and "/a/c/{y}" both take "/a/c/b" with neither more specific; "/a/{x}" and "/a/b" are
// ordered, the literal winning.
TEST(RouterRegisterTest, RepeatedOrConflictingPatternsThrow) {
  struct Case {
    const char* first;
    const char* second;
    bool conflict;
  } cases[] = {
      {"/api/vod", "/api/vod", true}, {"/vod/", "/vod/", true},
      {"/a/{x}", "/a/{y}", true},      // same paths, different names
      {"/a/{x}/b", "/a/c/{y}", true},  // overlap, neither more specific
      {"/a/{x}", "/a/b", false},      {"/a/", "/a/{x}", false},
      {"/", "/vod/", false},          {"/a/{x}", "/b/{x}", false},
  };
  for (const Case& c : cases) {
    Router router;
    Register(router, c.first);
    if (c.conflict) {
      EXPECT_THROW(Register(router, c.second), std::invalid_argument) << c.first << " " << c.second;
    } else {
      EXPECT_NO_THROW(Register(router, c.second)) << c.first << " " << c.second;
    }
  }
  Router router;
  // In order: no leading slash twice, an empty name, braces not enclosing the segment twice, a
  // repeated name, and a name starting with a digit.
  for (const char* bad : {"", "api", "/a/{}", "/a/{x", "/a/b{x}", "/a/{x}/{x}", "/a/{9x}"}) {
    EXPECT_THROW(Register(router, bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(router.Handle("/ok", nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace platform::http
