// The station allocates at the C library's full speed: glibc gives each thread that allocates a
// malloc arena of its own, up to eight per core, so that connection threads do not wait on each
// other's arena locks. A cap on the arenas (mallopt(M_ARENA_MAX) at start-up) makes them share a
// few and serve about a third fewer requests a second, which bench/http measures and no
// functional test notices. Here the arenas themselves are counted: glibc makes each arena but
// the main one a heap of 64 MiB of address space aligned to 64 MiB, read-write as far as it is
// used and without access beyond, and a thread keeps its arena while it lives.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/loopback_client.h"
#include "tests/station_harness.h"

namespace revevaz_test {
namespace {

constexpr std::uintptr_t kHeapSize = std::uintptr_t{64} << 20;

struct Mapping {
  std::uintptr_t start, end;
  std::string perms;
  bool anonymous;
};

std::vector<Mapping> Mappings(pid_t pid) {
  std::vector<Mapping> maps;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode >> name;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    maps.push_back(Mapping{std::stoull(range.substr(0, dash), nullptr, 16),
                           std::stoull(range.substr(dash + 1), nullptr, 16), perms,
                           inode == "0" && (name.empty() || name.starts_with("[anon:"))});
  }
  return maps;
}

// The heaps of arenas other than the main one: 64 MiB from a multiple of 64 MiB, read-write up
// to somewhere inside, without access from there to the end. The kernel may merge a heap's
// parts with anonymous neighbours of the same access (a thread's stack), so neither end has to
// be the end of a mapping.
std::size_t ArenaHeaps(pid_t pid) {
  const std::vector<Mapping> maps = Mappings(pid);
  std::size_t heaps = 0;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& rw = maps[i];
    if (!rw.anonymous || rw.perms != "rw-p") continue;
    // Only the last multiple of 64 MiB inside can start a heap whose read-write part ends here;
    // a heap read-write to its end cannot be told from other memory and is not counted.
    const std::uintptr_t start = (rw.end - 1) / kHeapSize * kHeapSize;
    if (start < rw.start || rw.end - start == kHeapSize) continue;
    std::uintptr_t reached = rw.end;
    for (std::size_t k = i + 1; k < maps.size() && reached < start + kHeapSize; ++k) {
      if (maps[k].start != reached || !maps[k].anonymous || maps[k].perms != "---p") break;
      reached = maps[k].end;
    }
    if (reached >= start + kHeapSize) ++heaps;
  }
  return heaps;
}

// The cores glibc counts for its default number of arenas: what it reads of the online cores,
// or of the process's affinity, depending on its version; the smaller, so that a station run
// under taskset is held to no more than its due.
int Cores(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int online = get_nprocs();
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return online;
  return std::min(online, CPU_COUNT(&set));
}

TEST(MallocArenaTest, EveryConnectionThreadAllocatesInAnArenaOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces malloc with an allocator of its own, which has no "
                  "arenas; the shipped (Release) tree runs this test";
#endif
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  Settings settings;
  settings.Set("port", std::to_string(port))
      .Set("work_dir", "data")
      .Set("storage", "store")
      .Set("pipeline", PipelineWithNodes({1}))
      .Set("rozize", WriteRozizeSettings(tmp / "rozize.yaml", FreePort(), "u", "p"));
  WriteFile(tmp / "settings.yaml", settings.Render());
  std::unique_ptr<ChildProcess> station =
      StartRevevaz({"-config", tmp / "settings.yaml"}, tmp.path(), tmp.path());
  ASSERT_TRUE(WaitUntil([&] { return HttpGet(port, "/api/vod").starts_with("HTTP/1.1 200 "); }))
      << station->Stdout() << station->Stderr();

  // glibc's default: eight arenas per core, the main one among them. With as many connections
  // as that, each thread answered once and still there, every arena there may be is in use.
  const int cores = Cores(station->pid());
  ASSERT_GT(cores, 0);
  const std::size_t arenas = 8 * static_cast<std::size_t>(cores);
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (std::size_t i = 0; i < arenas; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(port));
    ASSERT_TRUE(clients.back()->GetOk("/api/vod")) << "connection " << i;
  }
  EXPECT_GE(ArenaHeaps(station->pid()), arenas - 1)
      << arenas << " connections held on " << cores << " cores\n"
      << ReadFile("/proc/" + std::to_string(station->pid()) + "/maps");
}

}  // namespace
}  // namespace revevaz_test
