/*
 * Checks AllowAll against a table of methods and origins, and checks that the global policy slot
 * can be set, called and cleared.
 */
#include "vorn/cors/cors.h"

#include <gtest/gtest.h>

#include "vorn/internal/fake_response_writer.h"

namespace vorn::cors {
namespace {

using vorn::testing::FakeResponseWriter;

TEST(AllowAllTest, Table) {
  struct Case {
    const char* method;
    const char* origin;  // nullptr: no header
    bool headers;
    int status;  // 0: nothing written
  };
  // An empty Origin counts as none. Only OPTIONS with an origin gets a status, which is 204.
  const Case cases[] = {
      {"GET", nullptr, false, 0},
      {"GET", "", false, 0},
      {"OPTIONS", nullptr, false, 0},
      {"GET", "http://cam.example", true, 0},
      {"DELETE", "http://cam.example", true, 0},
      {"OPTIONS", "http://cam.example", true, 204},
  };
  Handler policy = AllowAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.origin ? c.origin : "<none>"));
    platform::http::Request r;
    r.method = c.method;
    if (c.origin != nullptr) r.header.Set("Origin", c.origin);
    FakeResponseWriter w;
    // A Vary that is already present shows two things: the policy replaces it with Origin when an
    // origin is sent, and leaves it alone when none is sent.
    w.header().Set("Vary", "Accept");
    policy(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, "");
    if (!c.headers) {
      EXPECT_FALSE(w.header().Has("Access-Control-Allow-Origin"));
      EXPECT_EQ(w.header().Get("Vary"), "Accept");
      continue;
    }
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"),
              "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Headers"),
              "Content-Type, Authorization, X-CSRF-Token");
    // Only "Origin" may be left, because Set replaces the earlier "Accept" instead of adding to
    // it.
    EXPECT_EQ(*w.header().Values("Vary"), std::vector<std::string>{"Origin"});
  }
}

TEST(GlobalPolicyTest, SetAndRead) {
  int calls = 0;
  SetGlobalPolicy(
      [&](platform::http::ResponseWriter&, const platform::http::Request&) { ++calls; });
  platform::http::Request r;
  FakeResponseWriter w;
  GlobalPolicy()(w, r);
  EXPECT_EQ(calls, 1);
  // The policy set above captures the local calls, so it must be cleared before that variable goes
  // away.
  SetGlobalPolicy(nullptr);
  EXPECT_FALSE(GlobalPolicy());
}

}  // namespace
}  // namespace vorn::cors
