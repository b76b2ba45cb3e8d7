/*
 * Checks StatOf against the process table's start time for this process, named by "self" and by
 * pid, and for a child with an awkward command name. It then checks the failure once that child is
 * killed and reaped, and compares BootId and PidNamespaceId with what the same files read
 * directly.
 */
#include "platform/proc_stat.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/proctable.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

// Read from /proc directly, the start time is the one the process table gives, for this
// process and for another, whatever its command name holds: spaces and parentheses included.
TEST(ProcStatTest, StartTimeMatchesTheProcessTable) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The name holds ") b (", so a parser that stopped at the first ")" would count fields from the
  // wrong place.
  const std::string odd = tmp.path() + "/a) b (c";  // the command name after exec
  std::filesystem::create_symlink("/bin/sleep", odd);
  Result<Process> child = Process::Start({{odd, "600"}, {}, {}, {}, {}});
  ASSERT_TRUE(child.ok()) << child.error();

  struct Case {
    std::string which;
    pid_t pid;
  };
  const Case cases[] = {{"self", ::getpid()},
                        {std::to_string(::getpid()), ::getpid()},
                        {std::to_string(child->pid()), child->pid()}};
  for (const Case& c : cases) {
    const Result<ProcStat> st = StatOf(c.which);
    ASSERT_TRUE(st.ok()) << c.which << ": " << st.error();
    EXPECT_EQ(st->pid, c.pid) << c.which;
    const Result<std::uint64_t> want = ProcessStartTime(c.pid);
    ASSERT_TRUE(want.ok()) << want.error();
    EXPECT_EQ(st->start_time, *want) << c.which;
  }

  // The pid is saved first, since after Wait the Process no longer stands for a live child.
  const pid_t gone = child->pid();
  ASSERT_TRUE(child->Signal(SIGKILL).ok());
  (void)child->Wait();
  const Result<ProcStat> st = StatOf(std::to_string(gone));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "os: process already finished");
  EXPECT_EQ(st.errnum(), ESRCH);
}

TEST(ProcStatTest, BootIdAndPidNamespace) {
  std::string raw;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), raw);
  // BootId leaves out the dashes, so the raw line loses them too before the comparison.
  std::erase(raw, '-');
  const Result<std::string> boot = BootId();
  ASSERT_TRUE(boot.ok()) << boot.error();
  EXPECT_EQ(*boot, raw);
  EXPECT_EQ(boot->size(), 32u);

  struct stat own {};
  ASSERT_EQ(stat("/proc/self/ns/pid", &own), 0);
  const Result<std::uint64_t> ns = PidNamespaceId();
  ASSERT_TRUE(ns.ok()) << ns.error();
  EXPECT_EQ(*ns, own.st_ino);
}

}  // namespace
}  // namespace platform
