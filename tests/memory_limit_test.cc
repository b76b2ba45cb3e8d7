// The station when memory runs out: its address-space limit (RLIMIT_AS) is set a few MiB above
// its size while it runs, so that whatever it allocates beyond that fails. It is then sent
// malformed datagrams, commits, failing HTTP requests and a large POST, with a filing pass due.
// It must live through all of it, and once the limit is lifted do all of its work again: answer
// a probe and HTTP, take an upload, file its good archives and set its bad ones aside.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/filing_site.h"
#include "tests/ingest_harness.h"
#include "tests/loopback_client.h"
#include "tools/upload/sender.h"

namespace revevaz_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// The first pass of the queue scanner comes 30 s after the start; the load goes on past it.
constexpr std::chrono::seconds kLoadUntil{40};
// A later pass comes 30 s after the one before has ended.
constexpr std::chrono::milliseconds kFilingPatience{150000};

constexpr char kUploadName[] = "0123456789abcdef0123456789abcdef";

// One station on a filing site of its own, with archives queued before it starts.
struct LimitedStation {
  explicit LimitedStation(long long extra_mib) : extra_mib(extra_mib) {}

  // Queues the archives, starts the station and waits until it serves HTTP and UDP.
  void Start() {
    ASSERT_TRUE(site.ok());
    for (int i = 0; i < 2; ++i) {
      const std::string media = "good recording " + std::to_string(i);
      good_media.push_back(media);
      ASSERT_FALSE(Queue("good" + std::to_string(i) + ".tar", media, site.Md5(media), i).empty());
    }
    ASSERT_FALSE(Queue("bad.tar", "bad recording", site.Md5("another recording"), 2).empty());
    for (const fs::directory_entry& e : fs::directory_iterator(site.queue())) {
      FilingSite::Age(e.path(), std::chrono::seconds(120));
    }
    fs::create_directories(site.root() + "/tmp");
    started = steady_clock::now();
    // One malloc arena for all threads: it grows by brk, which the limit bounds, so every
    // thread's allocations run out, not only those large enough to be mapped on their own
    // (the arenas of other threads reserve address space ahead and would grow inside it).
    station = site.Start("UTC", site.root() + "/tmp", false, "", {"MALLOC_ARENA_MAX=1"});
    port = static_cast<std::uint16_t>(site.port());
    udp = std::make_unique<IngestClient>(port);
    ASSERT_TRUE(udp->ok());
    ASSERT_TRUE(WaitUntil([&] { return !Running() || (AnswersHttp() && AnswersProbe()); }))
        << Console();
    ASSERT_TRUE(Running()) << Console();
  }

  std::string Queue(const std::string& name, const std::string& media, const std::string& md5,
                    int shot) {
    return site.Tar(name, "ustar",
                    {{"o/origin", media},
                     {"o/url", "md5=" + md5 + "&leapid=cam&x_shootTime=" +
                                   std::to_string(1000 + shot) + "&data_type=video"}});
  }

  // What the station's work is made of, each meant to fail: datagrams its parser refuses or
  // its trap takes, a commit of parts that are not there and one whose MD5 is wrong, requests
  // for what is not there, and a POST of 2 MB.
  void SendLoad() {
    const std::string encoded = *upload::EncodeName(std::string(kUploadName) + ".bin");
    udp->Send("");
    udp->Send(std::string("\xff\xff\xff\xff", 4));
    udp->Send(upload::CommitRequest(encoded, std::string(16, 'm'), 3));
    udp->Send(upload::ChunkRequest(encoded, 1, "chunk"));
    udp->Send(upload::CommitRequest(encoded, std::string(16, 'm'), 1));
    (void)HttpGet(port, "/no/such/route");
    (void)HttpGet(port, "/api/vod/999");
    // On a connection opened before the limit, whose thread is there already (none can be
    // made under the limit).
    if (!open.empty()) {
      const std::string body(2000000, 'p');
      (void)open.back()->Send("POST /api/vod/1 HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
      (void)open.back()->ReadStatus();
      open.pop_back();
    }
  }

  // Connections whose threads serve the POSTs of the load.
  void OpenConnections(int n) {
    for (int i = 0; i < n; ++i) {
      open.push_back(std::make_unique<LoopbackClient>(port));
      ASSERT_TRUE(open.back()->GetOk("/api/vod"));
    }
  }

  bool Running() { return !station->WaitFor(std::chrono::milliseconds(0)).has_value(); }
  bool AnswersHttp() { return HttpGet(port, "/api/vod").starts_with("HTTP/1.1 200 "); }
  bool AnswersProbe() { return udp->sender().Probe().ok(); }
  // The console, the end of the main log, and how the station ended, if it did.
  std::string Console() const {
    const std::optional<int> status = station->WaitFor(std::chrono::milliseconds(0));
    const std::string log = ReadFile(site.root() + "/site/logs/log");
    return (status ? "ended with status " + std::to_string(*status) + "\n" : std::string()) +
           station->Stdout() + station->Stderr() + "main log, last lines:\n" +
           log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }

  bool FiledAll() {
    std::vector<std::string> filed;
    for (const std::string& f : FilesUnder(site.store() + "/cam")) filed.push_back(ReadFile(f));
    std::sort(filed.begin(), filed.end());
    return filed == good_media && fs::exists(site.error() + "/bad.tar");
  }

  const long long extra_mib;
  FilingSite site;
  std::unique_ptr<ChildProcess> station;
  std::uint16_t port = 0;
  std::unique_ptr<IngestClient> udp;
  std::vector<std::unique_ptr<LoopbackClient>> open;
  steady_clock::time_point started;
  std::vector<std::string> good_media;
};

TEST(MemoryLimitTest, StationOutlivesAnAddressSpaceLimitSetWhileItRuns) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow memory, "
                  "so no address-space limit can be set near the station's size; the shipped "
                  "(Release) tree runs this test";
#endif
  std::vector<std::unique_ptr<LimitedStation>> stations;
  for (long long extra : {0, 1, 4}) {
    stations.push_back(std::make_unique<LimitedStation>(extra));
    ASSERT_NO_FATAL_FAILURE(stations.back()->Start());
  }
  for (auto& s : stations) {
    ASSERT_NO_FATAL_FAILURE(s->OpenConnections(8));
    const long long size_kib = StatusKiB(s->station->pid(), "VmSize");
    ASSERT_GT(size_kib, 0);
    ASSERT_TRUE(SetSoftLimit(s->station->pid(), RLIMIT_AS,
                             static_cast<rlim_t>(size_kib + s->extra_mib * 1024) * 1024))
        << "prlimit failed";
  }

  // Load until the first filing pass of every station has come and gone under the limit.
  const steady_clock::time_point until = stations.back()->started + kLoadUntil;
  do {
    for (auto& s : stations) {
      s->SendLoad();
      ASSERT_TRUE(s->Running()) << "+" << s->extra_mib << " MiB: " << s->Console();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (steady_clock::now() < until);

  for (auto& s : stations) {
    ASSERT_TRUE(SetSoftLimit(s->station->pid(), RLIMIT_AS, RLIM_INFINITY));
  }
  for (auto& s : stations) {
    SCOPED_TRACE("+" + std::to_string(s->extra_mib) + " MiB");
    ASSERT_TRUE(s->Running()) << s->Console();
    EXPECT_TRUE(WaitUntil([&] { return s->AnswersProbe(); })) << s->Console();
    EXPECT_TRUE(WaitUntil([&] { return s->AnswersHttp(); })) << s->Console();
    const platform::Result<std::int64_t> sent =
        s->udp->sender().Upload("media after the limit", std::string(kUploadName) + ".tar");
    EXPECT_TRUE(sent.ok()) << sent.error();
    EXPECT_TRUE(fs::exists(s->site.queue() + "/" + kUploadName + ".tar"));
  }
  for (auto& s : stations) {
    SCOPED_TRACE("+" + std::to_string(s->extra_mib) + " MiB");
    EXPECT_TRUE(WaitUntil([&] { return s->FiledAll(); }, kFilingPatience))
        << ::testing::PrintToString(FilesUnder(s->site.store())) << s->Console();
    EXPECT_TRUE(s->Running()) << s->Console();
  }
}

}  // namespace
}  // namespace revevaz_test
