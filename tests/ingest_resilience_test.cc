// The ingest under a crash and under a flood: a station killed with SIGKILL in the middle of a
// stream of chunks or of a commit answers from the files it left and completes the upload
// after a restart, never showing a half-written queued file; a sender far faster than the
// station does not stop it from answering probes; a stream of malformed datagrams is
// reported whole, one report with its call trace for each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/tmpfs.h"
#include "tests/ingest_harness.h"

namespace revevaz_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::size_t kMtu = 1400;

std::size_t ChunkSize(const std::string& name) {
  return kMtu - upload::ChunkOverhead(Encoded(name).size());
}

// The held chunk numbers of name, read from the part files the station left.
std::set<std::int64_t> HeldOnDisk(const std::string& upl, const std::string& name) {
  std::set<std::int64_t> held;
  const std::string prefix = name + ".part_";
  for (const std::string& f : Listing(upl)) {
    if (f.rfind(prefix, 0) != 0) continue;
    const std::string num = f.substr(prefix.size());
    if (num.find_first_not_of("0123456789") == std::string::npos) held.insert(std::stoll(num));
  }
  return held;
}

// The first missing groups (first, last) below the highest held number.
std::vector<std::pair<std::int64_t, std::int64_t>> Gaps(const std::set<std::int64_t>& held) {
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
  std::int64_t next = 1;
  for (std::int64_t h : held) {
    if (h > next) gaps.emplace_back(next, h - 1);
    next = h + 1;
  }
  return gaps;
}

// The groups a reply lists, singles and runs merged in ascending order.
std::vector<std::pair<std::int64_t, std::int64_t>> Listed(const upload::Reply& r) {
  std::vector<std::pair<std::int64_t, std::int64_t>> groups = r.ranges;
  for (std::int64_t n : r.missing) groups.emplace_back(n, n);
  std::sort(groups.begin(), groups.end());
  return groups;
}

// Sends every chunk of content for name and waits until they are handled; returns the count.
std::int32_t SendEveryChunk(IngestClient& client, const std::string& name,
                            const std::string& content) {
  const std::size_t chunk = ChunkSize(name);
  const auto count = static_cast<std::int32_t>((content.size() + chunk - 1) / chunk);
  for (std::int32_t n = 1; n <= count; ++n) {
    client.Send(upload::ChunkRequest(
        Encoded(name), n, content.substr(static_cast<std::size_t>(n - 1) * chunk, chunk)));
    if (n % 32 == 0) {
      EXPECT_TRUE(client.Barrier());
    }
  }
  EXPECT_TRUE(client.Barrier());
  return count;
}

std::unique_ptr<ChildProcess> StartUpload(const IngestStation& station, const std::string& file,
                                          const std::string& name, const std::string& tag) {
  ChildProcess::Options o;
  o.argv = {UploadToolPath(), "127.0.0.1", std::to_string(station.port()), file, name};
  o.stdout_path = station.root() + "/upload-" + tag + ".stdout";
  o.stderr_path = station.root() + "/upload-" + tag + ".stderr";
  return std::make_unique<ChildProcess>(std::move(o));
}

TEST(IngestCrashTest, KilledMidStreamResumesFromThePartFiles) {
  IngestStation station;
  ASSERT_TRUE(station.Start()) << station.Output();
  const std::string name = TestName(200);
  const std::string content = TestContent(4 << 20, 200);
  const std::string file = station.root() + "/source.bin";
  WriteFile(file, content);

  std::unique_ptr<ChildProcess> sender = StartUpload(station, file, name, "first");
  ASSERT_TRUE(WaitUntil([&] { return HeldOnDisk(station.upl(), name).size() >= 300; }))
      << station.Output() << sender->Stderr();
  station.Kill();
  sender.reset();

  // Every part file left holds exactly its chunk; nothing is queued.
  const std::size_t chunk = ChunkSize(name);
  const std::set<std::int64_t> held = HeldOnDisk(station.upl(), name);
  ASSERT_FALSE(held.empty());
  for (std::int64_t n : held) {
    ASSERT_EQ(ReadFile(station.upl() + "/" + name + ".part_" + std::to_string(n)),
              content.substr(static_cast<std::size_t>(n - 1) * chunk, chunk))
        << n;
  }
  EXPECT_THAT(Listing(station.queue()), IsEmpty());

  ASSERT_TRUE(station.Start()) << station.Output();
  IngestClient client(station.port());
  platform::Result<upload::Reply> r = client.sender().Query(Encoded(name));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, upload::kStatusPartial);
  EXPECT_EQ(r->max_chunk, *held.rbegin());
  const auto gaps = Gaps(held);
  const auto listed = Listed(*r);
  ASSERT_LE(listed.size(), gaps.size());
  EXPECT_TRUE(std::equal(listed.begin(), listed.end(), gaps.begin()));

  sender = StartUpload(station, file, name, "second");
  ASSERT_EQ(sender->WaitFor(kPatience), 0) << sender->Stderr() << station.Output();
  EXPECT_EQ(ReadFile(station.queue() + "/" + name), content);
  EXPECT_THAT(HeldOnDisk(station.upl(), name), IsEmpty());
}

TEST(IngestCrashTest, KilledMidCommitNeverQueuesAHalfFile) {
  IngestStation station;
  ASSERT_TRUE(station.Start()) << station.Output();
  const std::string content = TestContent(8 << 20, 300);
  bool caught = false;
  for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
    const std::string name = TestName(300 + attempt);
    const std::string assembly = station.queue() + "/" + name + ".tmp";
    const std::string queued = station.queue() + "/" + name;
    std::int32_t count = 0;
    {
      IngestClient client(station.port());
      ASSERT_TRUE(client.ok());
      count = SendEveryChunk(client, name, content);
      ASSERT_EQ(HeldOnDisk(station.upl(), name).size(), static_cast<std::size_t>(count));
      client.Send(upload::CommitRequest(Encoded(name), Md5Bytes(content), count));
      // Kill as soon as the assembly has begun and before it is queued.
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::file_size(assembly, ec) > 0 && !ec) break;
        if (std::filesystem::exists(queued)) break;
        std::this_thread::sleep_for(200us);
      }
      station.Kill();
    }
    // Whatever the moment, a queued file is whole.
    if (std::filesystem::exists(queued)) {
      ASSERT_EQ(ReadFile(queued), content);
      ASSERT_TRUE(station.Start()) << station.Output();
      continue;
    }
    caught = true;
    EXPECT_TRUE(std::filesystem::exists(assembly));
    // The parts stay until the queued file is in place.
    EXPECT_EQ(HeldOnDisk(station.upl(), name).size(), static_cast<std::size_t>(count));

    ASSERT_TRUE(station.Start()) << station.Output();
    IngestClient client(station.port());
    platform::Result<upload::Reply> r = client.sender().Query(Encoded(name));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, upload::kStatusPartial);
    EXPECT_EQ(r->max_chunk, count);
    EXPECT_THAT(r->missing, IsEmpty());
    EXPECT_THAT(r->ranges, IsEmpty());
    // The sender gives up on a commit after a few seconds without an answer, shorter than a
    // sanitized station on a busy machine may take to join 8 MiB; uploading again resumes the
    // same upload where the station is.
    std::string failure;
    const bool uploaded = WaitUntil([&] {
      platform::Result<std::int64_t> done = client.sender().Upload(content, name);
      if (!done.ok()) failure = done.error();
      return done.ok();
    });
    ASSERT_TRUE(uploaded) << failure;
    EXPECT_EQ(ReadFile(queued), content);
    EXPECT_FALSE(std::filesystem::exists(assembly));
  }
  EXPECT_TRUE(caught) << "every commit ended before the kill";
}

// The station's own disk full during a commit is no fault of the upload: the parts stay and
// the assembly goes, and the same commit sent once space is back queues the file with no chunk
// sent again. Against real full file systems: the upload and queue folders on small tmpfs
// mounts. A large file meets the full disk while its parts are copied, a small one when the
// rest is written at the end.
TEST(IngestDiskFullTest, CommitOnAFullDiskKeepsThePartsForTheNextCommit) {
  IngestStation station;
  const platform::testing::TmpfsMount upl(station.upl(), 32 << 20);
  const platform::testing::TmpfsMount queue(station.queue(), 4 << 20);
  if (!upl.mounted() || !queue.mounted()) {
    GTEST_SKIP() << "no tmpfs of our own here: " << upl.error() << queue.error();
  }
  ASSERT_TRUE(station.Start()) << station.Output();
  IngestClient client(station.port());
  ASSERT_TRUE(client.ok());
  // A sub-folder, which the queue scanner leaves alone.
  const std::string filler = station.queue() + "/fill/zeros";
  std::filesystem::create_directory(station.queue() + "/fill");
  struct Case {
    int seed;
    std::size_t size;
  } const kCases[] = {{600, 3 << 19}, {601, 200 << 10}};
  for (const Case& c : kCases) {
    const std::string name = TestName(c.seed);
    const std::string content = TestContent(c.size, c.seed);
    const std::int32_t count = SendEveryChunk(client, name, content);
    ASSERT_TRUE(platform::testing::FillFileSystem(filler)) << c.size;
    const std::string commit = upload::CommitRequest(Encoded(name), Md5Bytes(content), count);
    client.Send(commit);
    ASSERT_TRUE(client.Barrier());
    EXPECT_THAT(station.Log(), HasSubstr(name + ".tmp: no space left on device")) << c.size;
    EXPECT_EQ(Listing(station.queue()), std::vector<std::string>{"fill"}) << c.size;
    EXPECT_EQ(HeldOnDisk(station.upl(), name).size(), static_cast<std::size_t>(count)) << c.size;
    platform::Result<upload::Reply> r = client.sender().Query(Encoded(name));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, upload::kStatusPartial) << c.size;
    EXPECT_EQ(r->max_chunk, count) << c.size;
    EXPECT_THAT(r->missing, IsEmpty()) << c.size;
    EXPECT_THAT(r->ranges, IsEmpty()) << c.size;

    std::filesystem::remove(filler);
    client.Send(commit);
    ASSERT_TRUE(client.Barrier());
    r = client.sender().Query(Encoded(name));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, upload::kStatusComplete) << c.size;
    EXPECT_EQ(Md5Bytes(ReadFile(station.queue() + "/" + name)), Md5Bytes(content)) << c.size;
    EXPECT_THAT(HeldOnDisk(station.upl(), name), IsEmpty()) << c.size;
    std::filesystem::remove(station.queue() + "/" + name);
  }
}

TEST(IngestFloodTest, ProbesAreAnsweredWhileASenderFloods) {
  IngestStation station;
  ASSERT_TRUE(station.Start()) << station.Output();
  const std::string name = TestName(400);
  const std::string flood = upload::ChunkRequest(Encoded(name), 1, TestContent(ChunkSize(name), 4));
  std::atomic<bool> flooding{true};
  std::atomic<long> sent{0};
  std::thread sender([&] {
    IngestClient client(station.port());
    while (flooding) {
      client.Send(flood);
      ++sent;
    }
  });
  platform::Result<platform::UdpClient> prober =
      platform::UdpClient::Dial("127.0.0.1", station.port());
  ASSERT_TRUE(prober.ok());
  // Probes now and then, until a few got through the flood.
  int answered = 0;
  WaitUntil([&] {
    (void)prober->Send(upload::ProbeRequest());
    char buf[64];
    platform::Result<std::optional<std::size_t>> got = prober->Receive(buf, sizeof buf, 20ms);
    if (got.ok() && got->has_value() &&
        std::string(buf, **got) == std::string(kProbeReply1400, 7)) {
      ++answered;
    }
    return answered >= 3;
  });
  flooding = false;
  sender.join();
  EXPECT_GE(answered, 3) << sent << " datagrams sent";
  // The backlog drains; the first probe after the flood may still meet a full socket buffer.
  IngestClient after(station.port());
  platform::Result<upload::Reply> r = after.sender().Probe();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->mtu, 1400);
  EXPECT_TRUE(station.Running());
}

// The messages of the log's entries ("- <time>: <message>"), in order.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> messages;
  for (const std::string& line : Lines(log)) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) messages.push_back(line.substr(colon + 2));
  }
  return messages;
}

TEST(IngestFloodTest, EveryMalformedDatagramIsReportedWithItsTrace) {
  constexpr int kMalformed = 1000;
  constexpr char kReport[] = "upload: datagram holds no property set";
  IngestStation station;
  ASSERT_TRUE(station.Start()) << station.Output();
  IngestClient client(station.port());
  // In windows well inside the packet queue, each closed by a probe, so none is dropped.
  for (int sent = 0; sent < kMalformed;) {
    for (int k = 0; k < 32 && sent < kMalformed; ++k, ++sent) client.Send("");
    ASSERT_TRUE(client.Barrier().has_value()) << sent << " sent";
  }
  platform::Result<upload::Reply> r = client.sender().Probe();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->mtu, 1400);

  // Each report is its text, then its call-trace lines; every one lists the same frames.
  const std::vector<std::string> messages = Messages(station.Log());
  std::vector<std::vector<std::string>> traces;
  for (std::size_t k = 0; k < messages.size(); ++k) {
    if (messages[k] != kReport) continue;
    std::vector<std::string>& trace = traces.emplace_back();
    while (k + 1 < messages.size() && messages[k + 1].starts_with("- (")) {
      trace.push_back(messages[++k]);
    }
  }
  ASSERT_EQ(traces.size(), static_cast<std::size_t>(kMalformed)) << station.Log();
  ASSERT_FALSE(traces[0].empty()) << station.Log();
  EXPECT_THAT(traces[0][0], ::testing::HasSubstr("upload.cc:"));
  for (std::size_t k = 1; k < traces.size(); ++k) {
    ASSERT_EQ(traces[k], traces[0]) << "report " << k;
  }
}

}  // namespace
}  // namespace revevaz_test
