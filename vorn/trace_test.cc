/*
 * Tests trace contexts: ids and flags taken from a valid Traceparent header, a new trace started
 * from a malformed one, id generation, recycling through the pool, and the ApiOnEnter/ApiOnExit
 * pair with a stubbed sampler and exit hook. Each context a test takes is ended again, which
 * returns it to the pool; the recycling test depends on getting that same context back.
 */
#include "vorn/trace.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "trisk/trisk.h"
#include "vorn/reply.h"

namespace vorn {
namespace {

// True when `s` has exactly `digits` characters, each 0-9 or a-f; upper-case digits fail, which is
// how the tests check that ids are lower-cased.
bool IsLowerHex(const std::string& s, std::size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(TraceTest, TraceparentTakenLowerCased) {
  struct Case {
    const char* header;
    const char* trace_id;
    const char* parent;
    std::uint8_t flags;
  };
  // The third case shows flags parsed as two hex digits in either case: "Fe" becomes 15*16+14 =
  // 254 (0xfe).
  const Case cases[] = {
      {"00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01",
       "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331", 1},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00",
       "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331", 0},
      {"00-ffffffffffffffffffffffffffffffff-0000000000000000-Fe",
       "ffffffffffffffffffffffffffffffff", "0000000000000000", 0xfe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    TraceContext* t = newTraceContext(c.header, "GET /api/vod/7", /*flags=*/0);
    EXPECT_EQ(t->TraceId, c.trace_id);
    EXPECT_EQ(t->ParentSpanId, c.parent);
    EXPECT_EQ(t->Flags, c.flags) << "flags come from the header, not the sampler";
    EXPECT_TRUE(IsLowerHex(t->SpanId, 16));
    // A new span id is drawn even when the header supplies a parent.
    EXPECT_NE(t->SpanId, t->ParentSpanId);
    EXPECT_EQ(t->SpanName, "GET /api/vod/7");
    EXPECT_GT(t->StartTime, 0);
    // End with no function only resets the context and returns it to the pool.
    t->End(nullptr);
  }
}

TEST(TraceTest, MalformedTraceparentStartsANewTrace) {
  const char* cases[] = {
      "",
      "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",    // version
      "00-0af7651916cd43dd8448eb211c80319-b7ad6b7169203331-01",     // 31 digits
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-x",  // extra field
      " 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",   // leading blank
      "00-0af7651916cd43dd8448eb211c80319g-b7ad6b7169203331-01",    // not hex
  };
  for (const char* header : cases) {
    SCOPED_TRACE(header);
    // Flags 1 must come through, since a malformed header leaves the caller's flags in place.
    TraceContext* t = newTraceContext(header, "GET /x", /*flags=*/1);
    EXPECT_TRUE(IsLowerHex(t->TraceId, 32));
    // The header's trace id must not leak through a partial match: the whole header has to match.
    EXPECT_NE(t->TraceId, "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(t->ParentSpanId, "");
    EXPECT_TRUE(IsLowerHex(t->SpanId, 16));
    EXPECT_EQ(t->Flags, 1);
    t->End(nullptr);
  }
}

TEST(TraceTest, GeneratedIdsAreFreshHex) {
  std::set<std::string> seen;
  // n=1 is left out of the uniqueness check: with only 256 possible ids, 20 draws collide by
  // chance about half the time.
  for (std::size_t n : {1u, 8u, 16u, 100u}) {
    for (int i = 0; i < 20; ++i) {
      std::string id = generateW3CId(n);
      EXPECT_TRUE(IsLowerHex(id, 2 * n)) << id;
      if (n >= 8) {
        EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
      }
    }
  }
  // Zero bytes gives an empty id, since the drawing loop never runs.
  EXPECT_EQ(generateW3CId(0), "");
}

TEST(TraceTest, EndedContextsReturnToThePoolReset) {
  TraceContext* t = newTraceContext("", "GET /x", 1);
  t->Attrs["k"] = "v";
  t->Reply = vorn::Reply(200);
  arg::Args args;
  t->Args = &args;
  TraceContext* seen_in_fn = nullptr;
  std::int64_t end_time = 0;
  t->End([&](TraceContext& c) {
    seen_in_fn = &c;
    end_time = c.EndTime;
  });
  // fn receives the context itself, before it is reset.
  EXPECT_EQ(seen_in_fn, t);
  EXPECT_GT(end_time, 0);

  // Single-threaded here, so the pool hands the same context back.
  TraceContext* again = newTraceContext("", "GET /y", 0);
  EXPECT_EQ(again, t);
  EXPECT_TRUE(again->Attrs.empty());
  EXPECT_FALSE(again->Reply.has_value());
  EXPECT_EQ(again->Args, nullptr);
  EXPECT_EQ(again->EndTime, 0);
  EXPECT_EQ(again->ParentSpanId, "");
  EXPECT_EQ(again->states.String(), "");

  // A raising function still recycles the context.
  trisk::Error err;
  trisk::Catch(err, [&] { again->End([](TraceContext&) { trisk::Raise("exporter down"); }); });
  EXPECT_EQ(err.Text(), "exporter down");
  // The raise reached Catch only after the context was recycled, so the pool hands it back once
  // more.
  EXPECT_EQ(newTraceContext("", "GET /z", 0), t);
  // Returns the context just taken, leaving the pool as the test found it.
  t->End(nullptr);
}

class ApiTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs a sampler returning sample_, so each test picks flags 0 or 1 or the untraced case;
    // TearDown puts the old sampler back.
    old_sampler_ = internal::SetTraceSampler([this] { return sample_; });
  }
  void TearDown() override {
    internal::SetTraceSampler(old_sampler_);
    // The exit hook is global, so one left installed would fire for later tests' requests.
    SetTraceExitHook(nullptr);
  }
  int sample_ = 1;
  internal::TraceSampler old_sampler_;
};

TEST_F(ApiTraceTest, EnterAttachesAndExitHandsOverTheReply) {
  platform::http::Request r;
  r.method = "GET";
  r.path = "/api/vod/7";
  r.raw_query = "a=1";
  TraceContext* t = ApiOnEnter(r, "/api/vod/{id}");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(GetTraceContext(r), t);
  EXPECT_EQ(t->Request, &r);
  EXPECT_EQ(t->Route, "/api/vod/{id}");
  EXPECT_EQ(t->SpanName, "GET /api/vod/7");
  // Flags come from the sampler's 1 because the request has no Traceparent header.
  EXPECT_EQ(t->Flags, 1);

  std::int64_t code = 0;
  std::string route;
  SetTraceExitHook([&](TraceContext& c) {
    code = c.Reply ? c.Reply->Code() : -1;
    route = c.Route;
  });
  // The hook is installed after entry; ApiOnExit uses whichever hook is installed when it runs.
  ApiOnExit(r, vorn::Reply(404));
  EXPECT_EQ(code, 404);
  EXPECT_EQ(route, "/api/vod/{id}");
  EXPECT_EQ(GetTraceContext(r), nullptr);
  code = 0;
  ApiOnExit(r, vorn::Reply(500));  // already ended: nothing
  EXPECT_EQ(code, 0);
}

TEST_F(ApiTraceTest, EachRequestCarriesItsOwnContext) {
  platform::http::Request a, b;
  a.method = b.method = "GET";
  a.path = "/a";
  b.path = "/b";
  TraceContext* ta = ApiOnEnter(a, "/a");
  TraceContext* tb = ApiOnEnter(b, "/b");
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(GetTraceContext(a), ta);
  EXPECT_EQ(GetTraceContext(b), tb);

  std::vector<std::string> ended;
  SetTraceExitHook([&](TraceContext& c) { ended.push_back(c.SpanName); });
  ApiOnExit(a, std::nullopt);
  EXPECT_EQ(GetTraceContext(a), nullptr);
  EXPECT_EQ(GetTraceContext(b), tb) << "ending one request leaves the other's context";
  EXPECT_EQ(tb->SpanName, "GET /b");

  // A hook that raises still detaches and recycles; the raise goes on to the caller.
  SetTraceExitHook([&](TraceContext&) { trisk::Raise("exporter down"); });
  trisk::Error err;
  trisk::Catch(err, [&] { ApiOnExit(b, std::nullopt); });
  EXPECT_EQ(err.Text(), "exporter down");
  // The context was detached before the hook ran, so even with the raise b no longer carries it.
  EXPECT_EQ(GetTraceContext(b), nullptr);
  // Only the first hook recorded anything; the raising hook had replaced it before b ended.
  EXPECT_EQ(ended, std::vector<std::string>{"GET /a"});
}

TEST_F(ApiTraceTest, SamplerOutsideZeroOrOneMeansNotTraced) {
  platform::http::Request r;
  r.method = "GET";
  r.path = "/x";
  sample_ = 0;
  TraceContext* t = ApiOnEnter(r, "/x");
  ASSERT_NE(t, nullptr);
  // 0 is a valid sample: the request is traced with flags 0 rather than skipped.
  EXPECT_EQ(t->Flags, 0);
  ApiOnExit(r, std::nullopt);
  sample_ = 2;
  // Any value other than 0 or 1, here 2, means no context is made or attached.
  EXPECT_EQ(ApiOnEnter(r, "/x"), nullptr);
  EXPECT_EQ(GetTraceContext(r), nullptr);
  bool called = false;
  SetTraceExitHook([&](TraceContext&) { called = true; });
  ApiOnExit(r, std::nullopt);
  // With no context attached, ApiOnExit returns before fetching the hook.
  EXPECT_FALSE(called);
}

TEST(TraceSamplerTest, AboutOneInAHundred) {
  int ones = 0;
  constexpr int kDraws = 20000;
  // Uses the real per-thread generator, which is seeded randomly, so the count of ones can only be
  // checked within loose bounds.
  for (int i = 0; i < kDraws; ++i) {
    const int s = internal::DefaultTraceSampler();
    ASSERT_TRUE(s == 0 || s == 1);
    ones += s;
  }
  // 200 expected; the bounds lie more than seven standard deviations away.
  EXPECT_GT(ones, 100);
  EXPECT_LT(ones, 300);
}

}  // namespace
}  // namespace vorn
