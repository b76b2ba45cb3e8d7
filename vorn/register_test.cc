/*
 * Tests Register against routers made for each test: optional-slash expansion, registration on
 * several routers, refusal of a repeated pattern, replacement in the registry, and falling back to
 * the default router. Every pattern starts with "/reg-test/" because the registry and the default
 * router are process-wide, so patterns must not clash with other tests in the binary.
 */
#include "vorn/register.h"

#include <gtest/gtest.h>

#include "vorn/api/api.h"
#include "vorn/internal/fake_response_writer.h"

namespace vorn {
namespace {

using vorn::testing::FakeResponseWriter;

// Counts the requests the router hands to it.
class CountingAPI final : public API {
 public:
  explicit CountingAPI(std::string pattern) : pattern_(std::move(pattern)) {}
  const std::string& Endpoint() const override { return pattern_; }
  nlohmann::json Spec() const override { return nullptr; }
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request&) override {
    ++served;
    // 299 is an unusual status, so seeing it shows that this endpoint, not the router, answered.
    w.WriteHeader(299);
  }
  int served = 0;

 private:
  std::string pattern_;
};

// Runs a GET for `path` through `router` and returns the status the fake writer recorded.
int Serve(platform::http::Router& router, const char* path) {
  platform::http::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  FakeResponseWriter w;
  router.ServeHTTP(w, r);
  return w.status();
}

TEST(RegisterTest, OptionalSlashRegistersBothPatterns) {
  platform::http::Router router;
  auto a = std::make_shared<CountingAPI>("/reg-test/x/?");
  Register(a, {&router});
  EXPECT_EQ(Serve(router, "/reg-test/x"), 299);
  EXPECT_EQ(Serve(router, "/reg-test/x/"), 299);
  EXPECT_EQ(Serve(router, "/reg-test/x/deeper"), 299);  // "/x/" is a subtree
  EXPECT_EQ(a->served, 3);
  EXPECT_EQ(internal::RegisteredEndpoint("/reg-test/x/"), a);
  EXPECT_EQ(internal::RegisteredEndpoint("/reg-test/x"), a);
  // The "/?" form itself is never recorded, only its two expansions.
  EXPECT_EQ(internal::RegisteredEndpoint("/reg-test/x/?"), nullptr);
}

TEST(RegisterTest, EveryRouterGetsTheEndpointAndOthersAreUntouched) {
  platform::http::Router r1, r2;
  auto a = api::New("/reg-test/vod/{id}");
  Register(a, {&r1, &r2});
  EXPECT_EQ(internal::RegisteredEndpoint("/reg-test/vod/{id}"), a);
  for (platform::http::Router* r : {&r1, &r2}) {
    // Served by the endpoint (it has no GET handler: 405) rather than "not found".
    EXPECT_EQ(Serve(*r, "/reg-test/vod/3"), 405);
    EXPECT_EQ(Serve(*r, "/reg-test/other"), 404);
  }
}

TEST(RegisterTest, RepeatedPatternIsRefusedByTheRouter) {
  platform::http::Router router;
  Register(api::New("/reg-test/dup"), {&router});
  EXPECT_THROW(Register(api::New("reg-test/dup"), {&router}), std::invalid_argument);
}

TEST(RegisterTest, LaterRegistrationReplacesTheRegistryEntry) {
  platform::http::Router r1, r2;
  auto a = api::New("/reg-test/twice");
  auto b = api::New("/reg-test/twice");
  Register(a, {&r1});
  Register(b, {&r2});
  // Each endpoint went to a different router, so neither router refused; the registry keeps the
  // last one.
  EXPECT_EQ(internal::RegisteredEndpoint("/reg-test/twice"), b);
}

TEST(RegisterTest, DefaultRouterWhenNoneIsGiven) {
  auto a = std::make_shared<CountingAPI>("/reg-test/default-router");
  Register(a);
  // The default router is shared by the whole process, so this pattern must be registered only
  // once per test binary.
  EXPECT_EQ(Serve(platform::http::DefaultRouter(), "/reg-test/default-router"), 299);
  EXPECT_EQ(a->served, 1);
}

}  // namespace
}  // namespace vorn
