// The upload protocol over real UDP against the built station: probes, queries, chunks and
// commits, and what each leaves in the upload and queue folders and in the log. Most tests
// share one station and use names of their own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nemb/props.h"
#include "platform/digest.h"
#include "platform/strconv.h"
#include "tests/ingest_harness.h"

namespace revevaz_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string Wire(const nemb::Props& list) {
  const std::vector<std::uint8_t> b = list.Serialize();
  return std::string(b.begin(), b.end());
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The entry of a reply's tagFile.
std::string FileEntry(const std::string& encoded) {
  return Bytes({0x02, static_cast<int>(encoded.size())}) + encoded;
}

class IngestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    station_ = new IngestStation();
    ASSERT_TRUE(station_->Start()) << station_->Output();
  }
  static void TearDownTestSuite() {
    delete station_;
    station_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(station_, nullptr);
    ASSERT_TRUE(client_.ok());
  }

  // Sends chunks of content (chunk_size bytes each) by number, then waits until they are
  // handled.
  void SendChunks(const std::string& name, const std::string& content, std::size_t chunk_size,
                  const std::vector<std::int64_t>& numbers) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const std::size_t at = static_cast<std::size_t>(numbers[i] - 1) * chunk_size;
      client_.Send(upload::ChunkRequest(Encoded(name), numbers[i], content.substr(at, chunk_size)));
      if ((i + 1) % 32 == 0) {
        ASSERT_TRUE(client_.Barrier());
      }
    }
    ASSERT_TRUE(client_.Barrier());
  }

  std::optional<upload::Reply> Query(const std::string& name) {
    std::optional<std::string> r = client_.Ask(upload::QueryRequest(Encoded(name)));
    if (!r) return std::nullopt;
    return upload::ParseReply(*r);
  }

  std::vector<std::string> Parts(const std::string& name) {
    std::vector<std::string> parts;
    for (const std::string& f : Listing(station_->upl())) {
      if (f.rfind(name + ".part_", 0) == 0) parts.push_back(f.substr(name.size()));
    }
    return parts;
  }

  static IngestStation* station_;
  IngestClient client_{station_ != nullptr ? station_->port() : std::uint16_t{0}};
};

IngestStation* IngestTest::station_ = nullptr;

TEST_F(IngestTest, ProbesAreAnsweredWithStatusAndMtu) {
  nemb::Prop oper_only;
  nemb::Set(oper_only, 1, std::uint8_t{1});
  nemb::Prop short_name;
  nemb::Set(short_name, 1, std::uint8_t{2});
  nemb::Set(short_name, 2, std::string(15, 'a'));
  nemb::Prop unknown_tag;
  nemb::Set(unknown_tag, 200, std::string("x"));
  const std::string kCases[] = {Wire({oper_only}), Wire({short_name}), Wire({unknown_tag}),
                                upload::ProbeRequest()};
  for (const std::string& request : kCases) {
    EXPECT_EQ(client_.Ask(request), std::string(kProbeReply1400, 7))
        << platform::EncodeHex(request);
  }
}

TEST_F(IngestTest, QueryOfANewNameEchoesTheName) {
  const std::string name = TestName(1);
  const std::string enc = Encoded(name);
  EXPECT_EQ(client_.Ask(upload::QueryRequest(enc)), FileEntry(enc) + Bytes({0x10, 0x01, 0x00}));
  // Without tagOper a request with a name is a query too.
  nemb::Prop no_oper;
  nemb::Set(no_oper, 2, enc);
  EXPECT_EQ(client_.Ask(Wire({no_oper})), FileEntry(enc) + Bytes({0x10, 0x01, 0x00}));
  EXPECT_THAT(Listing(station_->upl()), Not(Contains(HasSubstr(name))));
}

TEST_F(IngestTest, QueryReportsMissingSinglesAndRuns) {
  const std::string name = TestName(2);
  const std::string enc = Encoded(name);
  const std::string content = TestContent(10 * 100, 2);
  SendChunks(name, content, 100, {1, 2, 4, 8});
  EXPECT_EQ(client_.Ask(upload::QueryRequest(enc)),
            FileEntry(enc) + Bytes({0x10, 0x01, 0x01,                          //
                                    0x11, 0x01, 0x06,                          // 3
                                    0x12, 0x08, 0x07, 0, 0, 0, 0x05, 0, 0, 0,  // 5..7
                                    0x13, 0x01, 0x10}));                       // 8
  SendChunks(name, content, 100, {3, 5, 6, 7, 9, 10});
  EXPECT_EQ(client_.Ask(upload::QueryRequest(enc)),
            FileEntry(enc) + Bytes({0x10, 0x01, 0x01, 0x13, 0x01, 0x14}));
}

TEST_F(IngestTest, TenMebibytesOutOfOrderWithDropsAndResends) {
  const std::string name = TestName(3);
  const std::string content = TestContent(10 << 20, 3);
  const std::size_t chunk_size = 1400 - upload::ChunkOverhead(Encoded(name).size());
  const auto count = static_cast<std::int64_t>((content.size() + chunk_size - 1) / chunk_size);
  std::vector<std::int64_t> order;
  std::vector<std::int64_t> dropped;
  for (std::int64_t n = 1; n <= count; ++n) (n % 19 == 7 ? dropped : order).push_back(n);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  SendChunks(name, content, chunk_size, order);

  // The first query lists the dropped chunks from the lowest up, as many as fit in the mtu.
  std::optional<upload::Reply> r = Query(name);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, upload::kStatusPartial);
  EXPECT_EQ(r->max_chunk, count);
  EXPECT_THAT(r->ranges, IsEmpty());
  ASSERT_FALSE(r->missing.empty());
  ASSERT_LT(r->missing.size(), dropped.size());
  EXPECT_TRUE(std::equal(r->missing.begin(), r->missing.end(), dropped.begin()));
  EXPECT_LE(r->size, 1400u);
  EXPECT_GT(r->size + 6, 1400u);  // the next single did not fit

  // Resend what each query reports until nothing is missing.
  for (int round = 0; round < 10 && !(r->missing.empty() && r->ranges.empty()); ++round) {
    SendChunks(name, content, chunk_size, upload::ChunksToSend(*r, count));
    r = Query(name);
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(r->status, upload::kStatusPartial);
  EXPECT_EQ(r->max_chunk, count);
  EXPECT_THAT(r->missing, IsEmpty());

  client_.Send(
      upload::CommitRequest(Encoded(name), Md5Bytes(content), static_cast<std::int32_t>(count)));
  r = Query(name);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, upload::kStatusComplete);
  EXPECT_EQ(ReadFile(station_->queue() + "/" + name), content);
  EXPECT_THAT(Parts(name), IsEmpty());
  EXPECT_THAT(Listing(station_->queue()), Not(Contains(name + ".tmp")));
}

TEST_F(IngestTest, ChunkWithABadCrcIsDroppedAndLogged) {
  const std::string name = TestName(4);
  client_.Send(upload::ChunkRequestWithCrc(Encoded(name), 3, "hello", 0xdeadbeef));
  ASSERT_TRUE(client_.Barrier());
  EXPECT_THAT(Parts(name), IsEmpty());
  EXPECT_THAT(station_->Log(),
              HasSubstr("CRC mismatch: file=" + name + ", chunk=3, expect=deadbeef, actual=" +
                        platform::EncodeHex(Bytes({0x36, 0x10, 0xa6, 0x86}))));
}

TEST_F(IngestTest, CommitWithAWrongMd5KeepsTheAssemblyAsTheMarker) {
  const std::string name = TestName(5);
  const std::string content = TestContent(250, 5);
  SendChunks(name, content, 100, {1, 2, 3});
  const std::string wrong = Md5Bytes("something else");
  client_.Send(upload::CommitRequest(Encoded(name), wrong, 3));
  ASSERT_TRUE(client_.Barrier());
  EXPECT_EQ(ReadFile(station_->queue() + "/" + name + ".err"), content);
  EXPECT_THAT(Listing(station_->queue()), Not(Contains(name)));
  EXPECT_THAT(Parts(name), IsEmpty());
  const std::string log = station_->Log();
  EXPECT_THAT(log, HasSubstr("checksum: file=" + name + ", expect=" + platform::EncodeHex(wrong) +
                             ", actual=" + platform::EncodeHex(Md5Bytes(content))));
  EXPECT_THAT(log, HasSubstr("file '" + name + "': checksum mismatch"));

  const std::optional<upload::Reply> r = Query(name);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, upload::kStatusNew);
  EXPECT_THAT(station_->Log(), HasSubstr("Cleaning up failed upload for file: " + name));
  EXPECT_THAT(Listing(station_->queue()), Not(Contains(name + ".err")));
}

// Only a checksum mismatch leaves the marker, whatever the name says: after a failed commit of
// any other kind a query finds nothing to clean up.
TEST_F(IngestTest, CommitWithAMissingPartQueuesNothing) {
  const std::string kNames[] = {TestName(6), TestName(15, " checksum mismatch.tar")};
  for (const std::string& name : kNames) {
    const std::string content = TestContent(400, 6);
    SendChunks(name, content, 100, {1, 2, 4});
    client_.Send(upload::CommitRequest(Encoded(name), Md5Bytes(content), 4));
    ASSERT_TRUE(client_.Barrier());
    EXPECT_THAT(Listing(station_->queue()), Not(Contains(HasSubstr(name)))) << name;
    EXPECT_THAT(Parts(name), IsEmpty()) << name;
    EXPECT_THAT(station_->Log(), HasSubstr(name + ".part_3: no such file or directory"));
    const std::optional<upload::Reply> r = Query(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, upload::kStatusNew) << name;
    EXPECT_THAT(station_->Log(), Not(HasSubstr("Cleaning up failed upload for file: " + name)));
  }
}

TEST_F(IngestTest, CommitAgainAfterSuccessKeepsTheQueuedFile) {
  const std::string name = TestName(7);
  const std::string content = TestContent(300, 7);
  SendChunks(name, content, 100, {3, 1, 2});
  const std::string commit = upload::CommitRequest(Encoded(name), Md5Bytes(content), 3);
  client_.Send(commit);
  ASSERT_TRUE(client_.Barrier());
  ASSERT_EQ(ReadFile(station_->queue() + "/" + name), content);
  client_.Send(commit);
  ASSERT_TRUE(client_.Barrier());
  EXPECT_EQ(ReadFile(station_->queue() + "/" + name), content);
  const std::optional<upload::Reply> r = Query(name);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, upload::kStatusComplete);
}

TEST_F(IngestTest, EmptyFileWithCountZero) {
  const std::string name = TestName(8, ".zip");
  client_.Send(upload::CommitRequest(Encoded(name), Md5Bytes(""), 0));
  ASSERT_TRUE(client_.Barrier());
  EXPECT_THAT(Listing(station_->queue()), Contains(name));
  EXPECT_EQ(ReadFile(station_->queue() + "/" + name), "");
}

TEST_F(IngestTest, OnlyTheFirstSetCounts) {
  const std::string name = TestName(9);
  const std::string enc = Encoded(name);
  nemb::Prop query;
  nemb::Set(query, 1, std::uint8_t{0});
  nemb::Set(query, 2, enc);
  nemb::Prop chunk;
  nemb::Set(chunk, 1, std::uint8_t{1});
  nemb::Set(chunk, 2, enc);
  nemb::Set(chunk, 3, nemb::Int{1});
  EXPECT_EQ(client_.Ask(Wire({query, chunk})), FileEntry(enc) + Bytes({0x10, 0x01, 0x00}));
  EXPECT_THAT(Parts(name), IsEmpty());
}

TEST_F(IngestTest, UnknownOperationIsLoggedAndIgnored) {
  const std::string name = TestName(10);
  nemb::Prop op3;
  nemb::Set(op3, 1, std::uint8_t{3});
  nemb::Set(op3, 2, Encoded(name));
  EXPECT_TRUE(client_.Unanswered(Wire({op3})));
  EXPECT_THAT(station_->Log(), HasSubstr("received oper#3 for file '" + name + "'"));
  EXPECT_THAT(Listing(station_->upl()), Not(Contains(HasSubstr(name))));
  EXPECT_THAT(Listing(station_->queue()), Not(Contains(HasSubstr(name))));
}

TEST_F(IngestTest, LongDatagramIsCutTo1472Bytes) {
  const std::string name = TestName(11);
  const std::string enc = Encoded(name);
  const std::size_t head = upload::ChunkRequest(enc, 1, "").size();
  const std::string bytes = TestContent(1500 - head, 11);
  const std::string kept = bytes.substr(0, 1472 - head);
  // The CRC of what the station keeps: only then is the chunk stored.
  const std::string request = upload::ChunkRequestWithCrc(enc, 1, bytes, platform::Crc32::Of(kept));
  ASSERT_EQ(request.size(), 1500u);
  client_.Send(request);
  ASSERT_TRUE(client_.Barrier());
  EXPECT_EQ(ReadFile(station_->upl() + "/" + name + ".part_1"), kept);
}

TEST_F(IngestTest, ChunkNumbersOutsideOneToMaxAreNeverHeld) {
  const std::string name = TestName(12);
  client_.Send(upload::ChunkRequest(Encoded(name), 2147483648LL, "high"));
  ASSERT_TRUE(client_.Barrier());
  EXPECT_THAT(Parts(name), IsEmpty());
  EXPECT_THAT(station_->Log(), HasSubstr("file=" + name + ", chunk=2147483648"));

  client_.Send(upload::ChunkRequest(Encoded(name), 0, "zero"));
  client_.Send(upload::ChunkRequest(Encoded(name), -5, "negative"));
  ASSERT_TRUE(client_.Barrier());
  EXPECT_THAT(Parts(name), ElementsAre(".part_-5", ".part_0"));
  const std::optional<upload::Reply> r = Query(name);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, upload::kStatusPartial);
  EXPECT_EQ(r->max_chunk, 0);
  EXPECT_THAT(r->missing, IsEmpty());
}

TEST_F(IngestTest, NamesThatAreNotPlainAreRefused) {
  // A real upload whose parts a wildcard name would match, and a file a path name would reach.
  const std::string base = TestName(13, "");
  const std::string real = base + ".tar";
  SendChunks(real, TestContent(200, 13), 100, {1, 2});
  const std::vector<std::string> parts_before = Parts(real);
  ASSERT_EQ(parts_before.size(), 2u);
  const std::string kSuffixes[] = {
      "*", ".t?r", "[.]tar", ".tar\\", "/../x", "/../../../escaped", std::string(".ta\0r", 5)};
  for (const std::string& suffix : kSuffixes) {
    const std::string enc = Encoded(base + suffix);
    const std::string requests[] = {upload::QueryRequest(enc), upload::ChunkRequest(enc, 1, "abc"),
                                    upload::CommitRequest(enc, Md5Bytes(""), 0)};
    for (const std::string& request : requests) {
      EXPECT_TRUE(client_.Unanswered(request)) << platform::EncodeHex(suffix);
    }
  }
  EXPECT_EQ(Parts(real), parts_before);
  std::vector<std::string> upl_of_base;
  for (const std::string& f : Listing(station_->upl())) {
    if (f.find(base) != std::string::npos) upl_of_base.push_back(f);
  }
  EXPECT_THAT(upl_of_base, ElementsAre(real + ".part_1", real + ".part_2"));
  EXPECT_THAT(Listing(station_->queue()), Not(Contains(HasSubstr(base))));
  for (const std::string& f : FilesUnder(station_->root())) {
    const std::string base_name = f.substr(f.rfind('/') + 1);
    EXPECT_NE(base_name, "escaped");
    EXPECT_NE(base_name, "x");
  }
  EXPECT_THAT(station_->Log(), HasSubstr("refused file name"));
}

// A name ending like the assembly file, the failed-upload marker or a part file of another name
// is refused like a name that is not plain: no reply, and nothing of the other name is touched.
// Near misses are names of their own, whose parts another name neither counts nor removes.
TEST_F(IngestTest, NamesOfAnotherUploadsFilesAreRefused) {
  const std::string base = TestName(14, "");
  const std::string tar = base + ".tar";  // receiving: parts 1 and 2
  const std::string zip = base + ".zip";  // failed: its marker waits in the queue
  const std::string content = TestContent(200, 14);
  SendChunks(tar, content, 100, {1, 2});
  SendChunks(zip, TestContent(100, 15), 100, {1});
  client_.Send(upload::CommitRequest(Encoded(zip), Md5Bytes("other"), 1));
  ASSERT_TRUE(client_.Barrier());
  ASSERT_THAT(Listing(station_->queue()), Contains(zip + ".err"));
  // Every file whose name holds base, with its content.
  const auto files_of_base = [&] {
    std::vector<std::string> files;
    for (const std::string& dir : {station_->upl(), station_->queue()}) {
      for (const std::string& f : Listing(dir)) {
        if (f.find(base) != std::string::npos) files.push_back(f + "=" + ReadFile(dir + "/" + f));
      }
    }
    return files;
  };
  const std::vector<std::string> before = files_of_base();

  const std::string kRefused[] = {tar + ".part_7", tar + ".part_1",    tar + ".tmp",
                                  zip + ".err",    zip + ".tmp",       tar + ".part_2.tmp",
                                  tar + ".err",    base + ".part_0012"};
  for (const std::string& name : kRefused) {
    const std::string enc = Encoded(name);
    const std::string requests[] = {upload::QueryRequest(enc), upload::ChunkRequest(enc, 1, "abc"),
                                    upload::CommitRequest(enc, Md5Bytes("abc"), 1)};
    for (const std::string& request : requests) EXPECT_TRUE(client_.Unanswered(request)) << name;
    EXPECT_THAT(station_->Log(), HasSubstr("refused file name \"" + name + "\""));
  }
  EXPECT_EQ(files_of_base(), before);

  const std::string kAccepted[] = {tar + ".part_",   tar + ".part_x", tar + ".part_7x",
                                   tar + ".part_-7", tar + ".tmpx",   tar + ".errx"};
  for (const std::string& name : kAccepted) {
    const std::optional<upload::Reply> r = Query(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, upload::kStatusNew) << name;
    client_.Send(upload::ChunkRequest(Encoded(name), 9, "near"));
  }
  ASSERT_TRUE(client_.Barrier());
  const std::optional<upload::Reply> r = Query(tar);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, upload::kStatusPartial);
  EXPECT_EQ(r->max_chunk, 2);
  client_.Send(upload::CommitRequest(Encoded(tar), Md5Bytes(content), 2));
  ASSERT_TRUE(client_.Barrier());
  EXPECT_EQ(ReadFile(station_->queue() + "/" + tar), content);
  for (const std::string& name : kAccepted) {
    EXPECT_THAT(Parts(name), ElementsAre(".part_9")) << name;
  }
}

// The missing list of a query stays within an mtu of 272. Names are nearly as long as part
// files allow, so the list starts close to the limit: with a name of L bytes, L + 8 bytes come
// before it, and each single below 64 takes 3.
TEST(IngestMtuTest, MissingListStaysWithinTheMtu) {
  IngestStation station(272);
  ASSERT_TRUE(station.Start()) << station.Output();
  IngestClient client(station.port());
  ASSERT_TRUE(client.ok());
  struct Case {
    const char* what;
    std::size_t encoded_len;
    std::vector<std::int64_t> held;
    std::vector<std::int64_t> singles;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  } const kCases[] = {
      // 10 singles make 265; the run needs 275 and ends the list, though the single 24 would
      // fit.
      {"run does not fit",
       227,
       {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 23, 25},
       {1, 3, 5, 7, 9, 11, 13, 15, 17, 19},
       {}},
      // 9 singles make 262: the run fits exactly (272); the single 22 no longer does.
      {"run at the limit",
       227,
       {2, 4, 6, 8, 10, 12, 14, 16, 18, 21, 23},
       {1, 3, 5, 7, 9, 11, 13, 15, 17},
       {{19, 20}}},
      // 11 singles make 266: the 12th fits exactly (272); the 13th does not.
      {"single at the limit",
       225,
       {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26},
       {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23},
       {}},
  };
  int seed = 100;
  for (const Case& c : kCases) {
    const std::string name = TestName(seed++, "." + std::string(c.encoded_len - 17, 'm'));
    const std::string enc = Encoded(name);
    ASSERT_EQ(enc.size(), c.encoded_len);
    for (std::int64_t n : c.held) client.Send(upload::ChunkRequest(enc, n, "x"));
    ASSERT_TRUE(client.Barrier());
    const std::optional<std::string> raw = client.Ask(upload::QueryRequest(enc));
    ASSERT_TRUE(raw);
    const std::optional<upload::Reply> r = upload::ParseReply(*raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->max_chunk, c.held.back()) << c.what;
    EXPECT_EQ(r->missing, c.singles) << c.what;
    EXPECT_EQ(r->ranges, c.ranges) << c.what;
    EXPECT_LE(raw->size(), 272u) << c.what;
  }
  EXPECT_EQ(client.Barrier(), Bytes({0x09, 0x02, 0x10, 0x01, 0x10, 0x01, 0x00}));
}

// A station killed after a commit queued its file, while it removed the parts, left them
// behind. The next station removes them before its receiver serves; the parts of a name that
// is not queued stay, and so do those of names no commit queues (an assembly, a pattern).
TEST(IngestRestartTest, PartsOfAQueuedNameGoBeforeTheReceiverServes) {
  IngestStation station;
  const std::string queued = TestName(500), pending = TestName(501), held = TestName(502);
  fs::create_directories(station.upl());
  fs::create_directories(station.queue());
  WriteFile(station.queue() + "/" + queued, "committed");
  WriteFile(station.queue() + "/" + pending + ".tmp", "being assembled");
  WriteFile(station.queue() + "/" + held.substr(0, 30) + "*", "no name a commit makes");
  std::vector<std::string> kept;
  for (const std::string& name : {queued, pending, held}) {
    for (const char* part : {".part_1", ".part_2", ".part_3.tmp"}) {
      WriteFile(station.upl() + "/" + name + part, "chunk");
      if (name != queued) kept.push_back(name + part);
    }
  }
  std::sort(kept.begin(), kept.end());
  ASSERT_TRUE(station.Start()) << station.Output();
  EXPECT_EQ(Listing(station.upl()), kept);
  EXPECT_THAT(station.Log(), HasSubstr("removed the parts of file '" + queued + "': it is queued"));
  EXPECT_EQ(ReadFile(station.queue() + "/" + queued), "committed");
}

TEST(IngestPortTest, TakenUdpPortLeavesHttpServing) {
  IngestStation station;
  // Another socket holds the UDP port on every interface.
  const int holder = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int off = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(station.port());
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  station.StartOnly();
  EXPECT_TRUE(WaitUntil([&] {
    return station.Log().find("address already in use") != std::string::npos;
  })) << station.Output();
  // Any answer will do: the HTTP side is up on the same port number.
  EXPECT_THAT(HttpGet(station.port(), "/"), ::testing::StartsWith("HTTP/1.1 "));
  EXPECT_TRUE(station.Running());
  close(holder);
}

}  // namespace
}  // namespace revevaz_test
