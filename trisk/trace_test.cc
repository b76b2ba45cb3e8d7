// Call traces as a trap reports them from a worker thread. These run in the optimised build
// too, where the compiler expands the raising code, trisk's trap and the thread start-up inline:
// every listed frame must still carry its qualified name, and the trap's and the C++
// runtime's frames must stay out by those names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/capturing_writer.h"
#include "trisk/trisk.h"

namespace feeder {

// Always expanded inline, in every build: its frame exists only in the debug information.
constexpr int kRaiseLine = __LINE__ + 2;
[[gnu::always_inline]] inline void CheckLevel(int level) {
  trisk::Assert(level < 3, "level %d too high", level);
}

[[gnu::noinline]] void Refill(int level) {
  CheckLevel(level);
  asm volatile("");  // keeps the call from being the last instruction
}

constexpr int kDrainLine = __LINE__ + 2;
[[gnu::noinline]] void Drain(int level) {
  trisk::Assert(level > 0, "level %d too low", level);
  asm volatile("");
}

}  // namespace feeder

namespace trisk_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The function part of a "- (file:line) function" line.
std::string FunctionOf(const std::string& line) {
  const std::size_t close = line.find(") ");
  return close == std::string::npos ? "" : line.substr(close + 2);
}

TEST(WorkerTraceTest, RaiseInLambdaInTrapListsTheRaiserFirst) {
  platform::testing::CapturingWriter writer;
  trisk::SetLogWriter(&writer);
  std::thread worker([] { trisk::Catch([] { feeder::Refill(7); }); });
  worker.join();
  trisk::SetLogWriter(&platform::Stderr());

  const std::vector<std::string> lines = Lines(writer.Text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "level 7 too high");
  std::vector<std::string> functions;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    EXPECT_THAT(lines[k], StartsWith("- (")) << writer.Text();
    functions.push_back(FunctionOf(lines[k]));
  }
  // The raiser, its caller, the trap's operation and the thread's own function; nothing of
  // trisk, of the trap or of the thread start-up.
  const std::string body =
      "trisk_test::(anonymous namespace)::"
      "WorkerTraceTest_RaiseInLambdaInTrapListsTheRaiserFirst_Test::TestBody::{lambda}::operator()";
  EXPECT_THAT(functions, ElementsAre("feeder::CheckLevel", "feeder::Refill",
                                     body + "::{lambda}::operator()", body))
      << writer.Text();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr("trace_test.cc:" + std::to_string(feeder::kRaiseLine) + ")"));
  EXPECT_THAT(lines[2], HasSubstr("trace_test.cc:"));
}

// The lines of the report of what raise(level) raises, trapped on this thread.
std::vector<std::string> ReportOf(void (*raise)(int), int level) {
  platform::testing::CapturingWriter writer;
  trisk::SetLogWriter(&writer);
  trisk::Catch([&] { raise(level); });
  trisk::SetLogWriter(&platform::Stderr());
  return Lines(writer.Text());
}

TEST(WorkerTraceTest, SitesReportedInAlternationKeepTheirOwnTraces) {
  // The later reports of a site are made from frames kept from its earlier ones. Both sites are
  // trapped through the same calls, so they share every frame from the trap outward.
  const struct {
    void (*raise)(int);
    int level;
  } kSites[] = {{&feeder::Refill, 7}, {&feeder::Drain, -1}};
  std::vector<std::string> first[2];
  for (int round = 0; round < 4; ++round) {
    for (std::size_t k = 0; k < 2; ++k) {
      std::vector<std::string> report = ReportOf(kSites[k].raise, kSites[k].level);
      if (round == 0) {
        first[k] = std::move(report);
      } else {
        EXPECT_EQ(report, first[k]) << "site " << k << ", round " << round;
      }
    }
  }
  const std::vector<std::string>& refill = first[0];
  const std::vector<std::string>& drain = first[1];
  ASSERT_GE(refill.size(), 4u);
  EXPECT_EQ(refill[0], "level 7 too high");
  EXPECT_EQ(FunctionOf(refill[1]), "feeder::CheckLevel");
  EXPECT_THAT(refill[1], HasSubstr("trace_test.cc:" + std::to_string(feeder::kRaiseLine) + ")"));
  EXPECT_EQ(FunctionOf(refill[2]), "feeder::Refill");
  ASSERT_GE(drain.size(), 3u);
  EXPECT_EQ(drain[0], "level -1 too low");
  EXPECT_EQ(FunctionOf(drain[1]), "feeder::Drain");
  EXPECT_THAT(drain[1], HasSubstr("trace_test.cc:" + std::to_string(feeder::kDrainLine) + ")"));
  EXPECT_EQ(std::vector<std::string>(refill.begin() + 3, refill.end()),
            std::vector<std::string>(drain.begin() + 2, drain.end()));
}

}  // namespace
}  // namespace trisk_test
