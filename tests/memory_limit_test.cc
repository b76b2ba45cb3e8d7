// The station when memory runs out: its address-space limit (RLIMIT_AS) is set a little above
// its size while it runs, so that whatever it allocates beyond that fails; the allocator runs
// with the station's own settings, none from the environment. It is then sent malformed and
// random datagrams, commits, requests for camera lists and for what is not there, large POSTs,
// and connections whose request heads grow, with a filing pass due. It must live through all of it, and once the
// limit is lifted do all of its work again: answer a probe and HTTP, take an upload, file its
// good archives, camera and acoustic ones queued after the lift too, and set its bad ones aside.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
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

// How long the load goes on under the limit; the first pass of the queue scanner, 30 s after
// the start, comes within it.
constexpr std::chrono::seconds kLoadFor{60};
// A later pass comes 30 s after the one before has ended.
constexpr std::chrono::milliseconds kFilingPatience{150000};

constexpr char kUploadName[] = "0123456789abcdef0123456789abcdef";

// Connections held open under the limit at a time, and how much each one's unfinished request
// head grows per round and at most (below the head limit, so it stays unanswered, and below
// what the socket buffers take, so that sending never waits for the station).
constexpr std::size_t kHeld = 24;
constexpr std::size_t kHeadStep = 32 << 10;
constexpr std::size_t kHeadMost = 640 << 10;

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
    station = site.Start("UTC", site.root() + "/tmp", false);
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
  // its trap takes, random ones among them, a commit of parts that are not there and one whose
  // MD5 is wrong, requests for what is not there, and a POST of 2 MB; and the camera list, a
  // JSON reply of nested values.
  void SendLoad() {
    const std::string encoded = *upload::EncodeName(std::string(kUploadName) + ".bin");
    udp->Send("");
    udp->Send(std::string("\xff\xff\xff\xff", 4));
    for (int i = 0; i < 4; ++i) {
      std::string junk(std::uniform_int_distribution<std::size_t>(1, 1400)(random), '\0');
      for (char& c : junk) c = static_cast<char>(random());
      udp->Send(junk);
    }
    udp->Send(upload::CommitRequest(encoded, std::string(16, 'm'), 3));
    udp->Send(upload::ChunkRequest(encoded, 1, "chunk"));
    udp->Send(upload::CommitRequest(encoded, std::string(16, 'm'), 1));
    (void)HttpGet(port, "/no/such/route");
    (void)HttpGet(port, "/api/vod/999");
    (void)HttpGet(port, "/api/vod");
    // Connections opened under the limit and held, each with a request head that grows by a
    // field per round: threads start and end, and their stacks and heads keep the station at
    // its limit while others start.
    held.push_back({std::make_unique<LoopbackClient>(port), 0});
    (void)held.back().client->Send("GET /api/vod HTTP/1.1\r\nHost: h\r\n");
    for (Held& h : held) {
      if (h.head >= kHeadMost) continue;
      (void)h.client->Send("X-Fill: " + std::string(kHeadStep, 'f') + "\r\n");
      h.head += kHeadStep;
    }
    if (held.size() > kHeld) held.pop_front();
    // On a connection opened before the limit, whose thread is there already.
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

  // A good camera archive and a good acoustic one, queued now and aged past the scanner's wait.
  void QueueAfterTheLimit() {
    const std::string media = "good recording after the limit";
    good_media.push_back(media);
    std::sort(good_media.begin(), good_media.end());
    const std::string tar = Queue("after.tar", media, site.Md5(media), 3);
    const std::string zip = site.Zip(
        "after.zip", ZipTool::kPythonStored,
        {{"MANIFEST", "device_type=acoustic\nfile_type=audio\ncameraCode=mic1\ndate=02/09/2026\n"
                      "time=9:05:07\n"},
         {"sound.wav", kSound}});
    ASSERT_FALSE(tar.empty());
    ASSERT_FALSE(zip.empty());
    FilingSite::Age(tar, std::chrono::seconds(120));
    FilingSite::Age(zip, std::chrono::seconds(120));
  }

  bool FiledAll() {
    std::vector<std::string> filed;
    for (const std::string& f : FilesUnder(site.store() + "/cam")) filed.push_back(ReadFile(f));
    std::sort(filed.begin(), filed.end());
    return filed == good_media && fs::exists(site.error() + "/bad.tar") &&
           ReadFile(site.store() + "/mic1/20260209_090507.wav") == kSound;
  }

  static constexpr char kSound[] = "sound recorded after the limit";

  const long long extra_mib;
  FilingSite site;
  std::unique_ptr<ChildProcess> station;
  std::uint16_t port = 0;
  std::unique_ptr<IngestClient> udp;
  std::vector<std::unique_ptr<LoopbackClient>> open;
  struct Held {
    std::unique_ptr<LoopbackClient> client;
    std::size_t head;  // bytes of its request head sent
  };
  std::deque<Held> held;
  steady_clock::time_point started;
  std::vector<std::string> good_media;
  std::minstd_rand random{static_cast<unsigned>(extra_mib)};
};

TEST(MemoryLimitTest, StationOutlivesAnAddressSpaceLimitSetWhileItRuns) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow memory, "
                  "so no address-space limit can be set near the station's size; the shipped "
                  "(Release) tree runs this test";
#endif
  std::vector<std::unique_ptr<LimitedStation>> stations;
  for (long long extra : {0, 2, 8, 16, 64}) {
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

  const steady_clock::time_point until = steady_clock::now() + kLoadFor;
  do {
    for (auto& s : stations) {
      s->SendLoad();
      ASSERT_TRUE(s->Running()) << "+" << s->extra_mib << " MiB: " << s->Console();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (steady_clock::now() < until);

  for (auto& s : stations) {
    ASSERT_TRUE(SetSoftLimit(s->station->pid(), RLIMIT_AS, RLIM_INFINITY));
    s->held.clear();
  }
  for (auto& s : stations) {
    SCOPED_TRACE("+" + std::to_string(s->extra_mib) + " MiB");
    ASSERT_TRUE(s->Running()) << s->Console();
    EXPECT_TRUE(WaitUntil([&] { return s->AnswersProbe(); })) << s->Console();
    EXPECT_TRUE(WaitUntil([&] { return s->AnswersHttp(); })) << s->Console();
    const platform::Result<std::int64_t> sent =
        s->udp->sender().Upload("media after the limit", std::string(kUploadName) + ".tar");
    EXPECT_TRUE(sent.ok()) << sent.error() << s->Console();
    EXPECT_TRUE(fs::exists(s->site.queue() + "/" + kUploadName + ".tar"));
    ASSERT_NO_FATAL_FAILURE(s->QueueAfterTheLimit());
  }
  for (auto& s : stations) {
    SCOPED_TRACE("+" + std::to_string(s->extra_mib) + " MiB");
    EXPECT_TRUE(WaitUntil([&] { return s->FiledAll(); }, kFilingPatience))
        << ::testing::PrintToString(FilesUnder(s->site.store())) << "\n"
        << s->Console();
    EXPECT_TRUE(s->Running()) << s->Console();
  }
}

// glibc records the destructor of a thread_local when a thread first touches it, with an
// allocation, and ends the process when that allocation fails: a station whose threads start
// while memory is short must have no such variable. Each one, in the program's own code or in
// the header libraries compiled into it, makes the program call __cxa_thread_atexit.
TEST(MemoryLimitTest, NoThreadLocalHasADestructor) {
  std::FILE* nm = ::popen(("nm -D --undefined-only '" + RevevazPath() + "'").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::string symbols;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, nm)) > 0;) symbols.append(buf, n);
  ASSERT_EQ(::pclose(nm), 0) << "nm failed";
  ASSERT_NE(symbols.find(" malloc"), std::string::npos) << "no symbols read:\n" << symbols;
  EXPECT_EQ(symbols.find("__cxa_thread_atexit"), std::string::npos) << symbols;
}

}  // namespace
}  // namespace revevaz_test
