#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "trisk/trisk.h"

namespace trisk_test {
namespace {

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

// Collects every Write call, so a test can check that a report arrives as one write.
class CapturingWriter : public platform::Writer {
 public:
  std::size_t Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
};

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

}  // namespace
}  // namespace trisk_test
