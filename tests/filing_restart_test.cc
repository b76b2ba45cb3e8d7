// A station's start with temporary files of filing that other processes made in a temporary
// directory it shares with them: it removes those whose owner has surely ended and keeps those
// of a process it cannot judge, such as one in a pid namespace of its own (a container).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/filing_site.h"

namespace revevaz_test {
namespace {

namespace fs = std::filesystem;

// The first line a child printed, once it has printed one or ended; "" when it ended without.
std::string FirstLine(ChildProcess& child) {
  std::string line;
  WaitUntil([&] {
    const std::string out = child.Stdout();
    const std::size_t end = out.find('\n');
    if (end != std::string::npos) line = out.substr(0, end);
    return !line.empty() || child.WaitFor(std::chrono::milliseconds(0)).has_value();
  });
  return line;
}

TEST(FilingRestartTest, LiveFileOfAnotherPidNamespaceSurvivesAStart) {
  if (geteuid() != 0) GTEST_SKIP() << "making a pid namespace (unshare) needs root";
  FilingSite site;
  ASSERT_TRUE(site.ok());
  const std::string systmp = site.root() + "/systmp";
  fs::create_directories(systmp);
  const std::string maker = BuildPath("test-bin/temp_file_maker");

  // Pid 1 of a namespace of its own, which has its own /proc; on the host, pid 1 is another
  // process that started at another time.
  const std::string out = site.root() + "/contained";
  ChildProcess contained({{"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", maker,
                           systmp, "hold"},
                          "",
                          out + ".out",
                          out + ".err",
                          {}});
  ASSERT_TRUE(contained.started()) << contained.error();
  const std::string held = FirstLine(contained);
  if (held.empty()) GTEST_SKIP() << "no pid namespace to be had: " << contained.Stderr();

  // One of this namespace whose owner has ended: its removal shows that the sweep has run.
  ChildProcess ended({{maker, systmp}, "", out + "-ended.out", out + "-ended.err", {}});
  ASSERT_EQ(ended.WaitFor(kPatience), 0) << ended.Stderr();
  const std::string left = FirstLine(ended);
  ASSERT_TRUE(fs::exists(left)) << left;
  ASSERT_TRUE(fs::exists(held)) << held;

  std::unique_ptr<ChildProcess> station = site.Start("Asia/Shanghai", systmp, true);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(left); }))
      << "the file of an ended station stayed\n"
      << station->Stderr();
  EXPECT_TRUE(fs::exists(held)) << "removed while its maker runs: " << held;
  EXPECT_TRUE(contained.WaitFor(std::chrono::milliseconds(0)) == std::nullopt)
      << contained.Stderr();
}

}  // namespace
}  // namespace revevaz_test
