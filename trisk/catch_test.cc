#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/capturing_writer.h"
#include "trisk/trisk.h"

namespace trisk_test {
namespace {

using platform::testing::CapturingWriter;
using trisk::Assert;
using trisk::Catch;
using trisk::Error;
using trisk::SetLogWriter;

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Installs a capturing writer (level 2) for one test and puts standard error back after.
class TrapTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogWriter(&writer_); }
  void TearDown() override { SetLogWriter(&platform::Stderr()); }

  std::vector<std::string> Lines(const std::string& report) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < report.size()) {
      const std::size_t end = report.find('\n', start);
      lines.push_back(report.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  CapturingWriter writer_;
};

[[gnu::noinline]] void FailDeepInside(int n) { Assert(n > 100, "value %d too small", n); }

TEST_F(TrapTest, LevelTwoListsRaisingFrameAndNoTriskFrame) {
  Catch([] { FailDeepInside(3); });
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);
  const auto lines = Lines(writes[0]);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "value 3 too small");
  EXPECT_THAT(lines[1], AllOf(StartsWith("- ("), HasSubstr("catch_test.cc:"),
                              HasSubstr(") trisk_test::(anonymous namespace)::FailDeepInside")));
  for (std::size_t k = 1; k < lines.size(); ++k) {
    EXPECT_THAT(lines[k], StartsWith("- ("));
    EXPECT_THAT(lines[k], Not(HasSubstr(") trisk::Assert")));
    EXPECT_THAT(lines[k], Not(HasSubstr(") trisk::Catch")));
    EXPECT_THAT(lines[k], Not(HasSubstr(") std::")));
  }
  EXPECT_THAT(
      lines,
      Contains(HasSubstr("TrapTest_LevelTwoListsRaisingFrameAndNoTriskFrame_Test::TestBody")));
}

TEST_F(TrapTest, ErrorVariableForm) {
  Error err;
  Catch(err, [] { Assert(false, "raised"); });
  EXPECT_EQ(err.Text(), "raised");

  const Error returned = Error::New("returned itself");
  Error kept;
  Catch(kept, [&] { kept = returned; });  // a normal return that set the result
  EXPECT_EQ(kept, returned);

  Error none;
  Catch(none, [] {});
  EXPECT_FALSE(none);

  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], StartsWith("raised\n"));
  EXPECT_THAT(writes[1], StartsWith("returned itself\n"));
}

TEST_F(TrapTest, HandlerFormCalledOncePerLeaving) {
  const struct {
    const char* name;
    std::function<void()> op;
    const char* seen;  // what the handler receives; nullptr for none
  } cases[] = {
      {"normal return", [] {}, nullptr},
      {"raise", [] { Assert(false, "bad"); }, "bad"},
      {"std::exception", [] { throw std::runtime_error("from std"); }, "from std"},
      {"thrown text", [] { throw std::string("thrown text"); }, "thrown text"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Error seen = Error::New("sentinel");
    Catch(
        [&](Error e) {
          ++calls;
          seen = e;
          return Error();  // swallowed: nothing reported
        },
        c.op);
    EXPECT_EQ(calls, 1) << c.name;
    if (c.seen == nullptr) {
      EXPECT_FALSE(seen) << c.name;
    } else {
      EXPECT_EQ(seen.Text(), c.seen) << c.name;
    }
  }
  EXPECT_THAT(writer_.writes(), testing::IsEmpty());
}

TEST_F(TrapTest, HandlerResultIsReported) {
  Catch([](Error) { return Error::New("turned into failure"); }, [] {});
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_THAT(writes[0], StartsWith("turned into failure\n"));
}

TEST_F(TrapTest, ErrorsNobodyRaisedAreReportedWithTheTrapsFrames) {
  const struct {
    const char* name;
    std::function<void()> trap;
    const char* text;
  } cases[] = {
      {"handler turns a normal return into a failure",
       [] { Catch([](Error) { return Error::New("made by the handler"); }, [] {}); },
       "made by the handler"},
      {"operation set its own error result",
       [] {
         Error result;
         Catch(result, [&] { result = Error::New("set by the operation"); });
       },
       "set by the operation"},
  };
  for (const auto& c : cases) {
    const std::size_t before = writer_.writes().size();
    c.trap();
    const auto writes = writer_.writes();
    ASSERT_EQ(writes.size(), before + 1) << c.name;
    const auto lines = Lines(writes.back());
    ASSERT_GE(lines.size(), 2u) << c.name << ": no call-trace lines at level 2";
    EXPECT_EQ(lines[0], c.text) << c.name;
    for (std::size_t k = 1; k < lines.size(); ++k) {
      EXPECT_THAT(lines[k], StartsWith("- (")) << c.name;
      EXPECT_THAT(lines[k], Not(HasSubstr(") trisk::"))) << c.name;
    }
    EXPECT_THAT(lines, Contains(HasSubstr("_Test::TestBody"))) << c.name;
  }
}

TEST_F(TrapTest, RaisingHandlerLeavesTheTrap) {
  Error outer;
  Catch(outer, [] {
    Catch([](Error e) -> Error { trisk::Raise("handler: " + e.Text()); }, [] { Assert(false); });
  });
  EXPECT_EQ(outer.Text(), "handler: assertion failed");
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);  // only the outer trap reported
  EXPECT_THAT(writes[0], StartsWith("handler: assertion failed\n"));
}

TEST_F(TrapTest, InvalidHandlerRaisesAfterRunningTheOperation) {
  bool ran = false;
  Error err;
  Catch(err, [&] {
    Catch(42, [&] {
      ran = true;
      Assert(false, "lost");
    });
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(err.Text(), "trisk.Catch(): invalid arg type <int>");
  Catch(err, [] { Catch([](int) { return 0; }, [] {}); });
  EXPECT_THAT(err.Text(), StartsWith("trisk.Catch(): invalid arg type <"));
}

TEST_F(TrapTest, PercentInErrorTextReachesWriterUnchanged) {
  Catch([] { trisk::Raise(Error::New("50%s done %d")); });
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_THAT(writes[0], StartsWith("50%s done %d\n"));
}

TEST_F(TrapTest, ForeignExceptionTracesFromTheTrap) {
  Catch([] { throw std::runtime_error("from std"); });
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);
  const auto lines = Lines(writes[0]);
  EXPECT_EQ(lines[0], "from std");
  EXPECT_THAT(lines,
              Contains(HasSubstr("TrapTest_ForeignExceptionTracesFromTheTrap_Test::TestBody")));
}

TEST_F(TrapTest, LevelsFollowTheWriter) {
  const auto raise = [] { Assert(false, "x"); };
  SetLogWriter(nullptr);
  EXPECT_EQ(trisk::TraceLevel(), 0);
  Error err;
  Catch(err, raise);
  EXPECT_EQ(err.Text(), "x");  // handed over even though nothing is reported
  trisk::Log("silent");

  SetLogWriter(&platform::Stderr());
  EXPECT_EQ(trisk::TraceLevel(), 1);
  SetLogWriter(&platform::Stdout());
  EXPECT_EQ(trisk::TraceLevel(), 1);

  SetLogWriter(&writer_);
  EXPECT_EQ(trisk::TraceLevel(), 2);
  Catch(raise);
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);  // nothing arrived while the writer was off
  EXPECT_GT(Lines(writes[0]).size(), 1u);
}

TEST_F(TrapTest, LogAddsOneLineEnd) {
  trisk::Log("");
  trisk::Log("done\n");
  trisk::Log("n=%d", 3);
  trisk::Log("%s");
  EXPECT_THAT(writer_.writes(), ElementsAre("\n", "done\n", "n=3\n", "%!s(MISSING)\n"));
}

[[gnu::noinline]] std::vector<std::string> TraceFromHelper() { return trisk::Trace(); }
[[gnu::noinline]] std::vector<std::string> CallsHelper() { return TraceFromHelper(); }

TEST(TraceTest, StartsAtTheCallersCaller) {
  const std::vector<std::string> entries = CallsHelper();
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(entries[0],
              AllOf(StartsWith("("), HasSubstr("catch_test.cc:"),
                    testing::EndsWith(") trisk_test::(anonymous namespace)::CallsHelper")));
  EXPECT_THAT(entries, Not(Contains(HasSubstr("TraceFromHelper"))));
  EXPECT_THAT(entries, Not(Contains(HasSubstr(") trisk::"))));
  EXPECT_THAT(entries.back(), testing::EndsWith(") main"));
}

}  // namespace
}  // namespace trisk_test
