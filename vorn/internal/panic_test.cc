/*
 * Tests the request trap's helpers: the default and replaced failure log hooks, the filtering of
 * call-trace entries, the error text a raised reply gives when trisk::Catch traps it, and the
 * fixed, language-aware answer of ApiPanicHandler.
 */
#include "vorn/internal/panic.h"

#include <gtest/gtest.h>

#include "vorn/internal/fake_response_writer.h"
#include "vorn/reply.h"

namespace vorn::internal {
namespace {

TEST(FailureLogTest, DefaultWritesTextThenTraceLinesToStandardError) {
  // Installs the default hook and keeps the previous one, so it is put back before the expectation
  // that could fail.
  FailureLogHook old = SetFailureLogHook(nullptr);
  ::testing::internal::CaptureStderr();
  LogFailure("disk 100% full", {"(a.cc:3) f", "(b.cc:9) g"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  SetFailureLogHook(std::move(old));
  EXPECT_EQ(err, "disk 100% full\n- (a.cc:3) f\n- (b.cc:9) g\n");
}

TEST(FailureLogTest, HookReplacesTheWriter) {
  std::string seen;
  FailureLogHook old =
      SetFailureLogHook([&](const std::string& text, const std::vector<std::string>& trace) {
        seen = text + "/" + std::to_string(trace.size());
      });
  ::testing::internal::CaptureStderr();
  LogFailure("boom", {"(a.cc:1) f"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  SetFailureLogHook(std::move(old));
  EXPECT_EQ(seen, "boom/1");
}

TEST(FailureLogTest, ReportStartsAtTheCallerAndLeavesOutPlatformFrames) {
  // Captured in the test body, so once filtered, the first entry must be this file's own frame.
  const platform::StackTrace trace = platform::StackTrace::Capture();
  const std::vector<std::string> entries = FailureTrace(trace);
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(entries[0].find("panic_test.cc"), std::string::npos) << entries[0];
  for (const std::string& e : entries) {
    EXPECT_EQ(e.find("trisk::internal::"), std::string::npos) << e;
    // An empty root would be found in every entry, so this check is skipped when no root is known.
    if (!PlatformSourceRoot().empty()) {
      EXPECT_EQ(e.find(PlatformSourceRoot()), std::string::npos);
    }
  }
  EXPECT_TRUE(PlatformSourceRoot().ends_with("/platform/")) << PlatformSourceRoot();
}

TEST(RaisedReplyTest, TrappedOutsideARequestItIsAnErrorWithTheReplysText) {
  struct Case {
    Reply reply;
    const char* text;
  };
  Case cases[] = {
      {vorn::Reply(404).WithHelp("camera %d unknown", 7), "HTTP/404 camera 7 unknown"},
      {vorn::Reply(501), "HTTP/501 Not Implemented"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    trisk::Error err;
    // Raised outside any request trap, the reply must come out as an error that carries
    // Reply::Error's text.
    trisk::Catch(err, [&] { vorn::RaiseReply(c.reply); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(ApiPanicHandlerTest, FixedMessageInTheAnnouncedLanguage) {
  testing::FakeResponseWriter w;
  w.header().Set("Content-Language", "zh-Hans");
  // The raised text holds a path that must not reach the body; only the fixed message may appear
  // there.
  Reply r = ApiPanicHandler(w, trisk::Error::New("secret path /var/x"));
  EXPECT_EQ(r.Code(), 500);
  EXPECT_EQ(r.Localizer()->Tag(), "zh-Hans");
  EXPECT_EQ(w.body.find("secret"), std::string::npos);
  EXPECT_NE(w.body.find(kTechnicalIssueMessage), std::string::npos);
  testing::FakeResponseWriter unreadable;
  unreadable.header().Set("Content-Language", "!!");
  EXPECT_EQ(ApiPanicHandler(unreadable, trisk::Error::New("x")).Localizer()->Tag(), "en");
}

}  // namespace
}  // namespace vorn::internal
