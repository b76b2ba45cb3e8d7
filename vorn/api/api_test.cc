/*
 * Checks endpoint construction, per-method handler replacement, handler building,
 * duplicate-parameter detection and the kinds an ActionResult can hold. Actions are run directly
 * against a fake writer and an empty request, without going through ServeHTTP.
 */
#include "vorn/api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/internal/fake_response_writer.h"
#include "vorn/param/param.h"
#include "vorn/reply.h"

namespace vorn::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NewTest, PatternAndPathArguments) {
  struct Case {
    const char* pattern;
    const char* endpoint;
    std::vector<std::string> args;
  };
  // Only names that match the path-argument pattern count: "{rest...}" gives "rest", while
  // "{x-y}", "{}" and "{é}" give nothing; an empty pattern becomes "/".
  const Case cases[] = {
      {"api/x", "/api/x", {}},
      {"/api/vod", "/api/vod", {}},
      {"/api/vod/{id}", "/api/vod/{id}", {"id"}},
      {"/a/{x}/{rest...}", "/a/{x}/{rest...}", {"x", "rest"}},
      {"/a/{x-y}/{ok_1}", "/a/{x-y}/{ok_1}", {"ok_1"}},
      {"/a/{}/{é}", "/a/{}/{é}", {}},
      {"", "/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::shared_ptr<API> a = New(c.pattern);
    EXPECT_EQ(a->Endpoint(), c.endpoint);
    EXPECT_EQ(a->PathArgs(), c.args);
    EXPECT_THAT(a->Handlers(), IsEmpty());
  }
}

TEST(WithHandlersTest, LaterHandlerOfAMethodReplacesEarlier) {
  auto first = [](arg::Args&, platform::http::ResponseWriter&,
                  platform::http::Request&) -> ActionResult { return vorn::Reply(1); };
  auto second = [](arg::Args&, platform::http::ResponseWriter&,
                   platform::http::Request&) -> ActionResult { return vorn::Reply(2); };
  std::shared_ptr<API> a =
      New("/x")->WithHandlers(handler::GET().WithActions(first), handler::DELETE(),
                              handler::GET().WithActions(second), handler::New("*"));
  // Three entries: GET, DELETE and "*", the second GET having replaced the first.
  ASSERT_EQ(a->Handlers().size(), 3u);
  const handler::Handler& get = a->Handlers().at("GET");
  ASSERT_EQ(get.Actions().size(), 1u);
  // The argument set taken with Acquire is given back with Release once the action has run.
  arg::Args* set = arg::Acquire();
  platform::http::Request r;
  vorn::testing::FakeResponseWriter w;
  ActionResult res = get.Actions()[0](*set, w, r);
  set->Release();
  ASSERT_EQ(res.kind(), ActionResult::Kind::kReply);
  // Code 2 shows that the stored GET runs the second action, not the first.
  EXPECT_EQ(res.reply().Code(), 2);
}

TEST(HandlerTest, Building) {
  handler::Handler h = handler::New("PATCH").WithHelp("set %s", "x");
  EXPECT_EQ(h.Method(), "PATCH");
  // Help keeps the format unformatted; its arguments are held apart.
  EXPECT_EQ(h.Help(), "set %s");
  EXPECT_EQ(h.HelpArgs().size(), 1u);
  EXPECT_TRUE(h.Actions().empty());
  EXPECT_TRUE(h.Params().empty());
  EXPECT_TRUE(h.PanicHandler());
  EXPECT_EQ(handler::GET().Method(), "GET");
  EXPECT_EQ(handler::DELETE().Method(), "DELETE");
}

TEST(HandlerTest, DuplicatedParamRaisesAndKeepsTheEarlierOnes) {
  handler::Handler h = handler::GET();
  trisk::Error err;
  trisk::Catch(err, [&] {
    h.WithParams(param::New<std::int64_t>("page"), param::New<std::int64_t>("ID"),
                 param::New<std::int64_t>(" id "), param::New<std::int64_t>("late"));
  });
  // "ID" and " id " both normalise to "id", so the third parameter raises; "page" and the first
  // "id" stay, and "late" is never added.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "duplicated param: id");
  std::vector<std::string> names;
  for (const auto& [name, p] : h.Params()) names.push_back(name);
  // Listed as id before page although page was added first, so the params are held in name order.
  EXPECT_THAT(names, ElementsAre("id", "page"));
}

TEST(ActionResultTest, Kinds) {
  arg::Args* set = arg::Acquire();
  EXPECT_EQ(ActionResult().kind(), ActionResult::Kind::kNone);
  EXPECT_EQ(ActionResult(nullptr).kind(), ActionResult::Kind::kNone);
  // An empty error holds nothing, so it counts as none rather than kError.
  EXPECT_EQ(ActionResult(trisk::Error()).kind(), ActionResult::Kind::kNone);
  EXPECT_EQ(ActionResult(*set).args(), set);
  EXPECT_EQ(ActionResult(set).kind(), ActionResult::Kind::kArgs);
  EXPECT_EQ(ActionResult(vorn::Reply(404).WithHelp("x")).kind(), ActionResult::Kind::kReply);
  ActionResult e(trisk::Error::New("bad"));
  ASSERT_EQ(e.kind(), ActionResult::Kind::kError);
  EXPECT_EQ(e.error().Text(), "bad");
  // An int matches none of the named constructors and is kept only by its type name.
  ActionResult n(42);
  ASSERT_EQ(n.kind(), ActionResult::Kind::kOther);
  EXPECT_EQ(n.other_type(), platform::TypeName<int>());
  set->Release();
}

}  // namespace
}  // namespace vorn::api
