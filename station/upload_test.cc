// The pure parts of the upload protocol: file names, part-file numbers and the missing-chunk
// list of a query reply; and the datagram finisher's hand-back of the receive buffer. The steps
// themselves are tested over UDP against the built service (tests/ingest_test.cc).

#include "station/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nemb/prop.h"
#include "platform/testing/wait_until.h"
#include "platform/udp_client.h"
#include "station/config.h"
#include "station/upload_internal.h"
#include "trisk/trisk.h"
#include "zelk/base.h"

namespace station {
namespace {

using internal::AddMissing;
using internal::HeldChunk;
using internal::HeldChunks;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Each int is cast to char, so values of 0x80 and above give the raw byte (0xff becomes '\xff');
// used to spell expected wire and name bytes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The sixteen bytes 0x00 to 0x0f, whose hex text is the "000102...0f" of the first name cases.
std::string Seq16() {
  std::string s;
  for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Each case is checked both ways: decFn turns the first 16 raw bytes into 32 lowercase hex digits
// and keeps the rest unchanged, and encFn reverses it. The last case shows suffix bytes outside
// ASCII pass through untouched.
TEST(FileNameTest, DecodesAndEncodes) {
  struct Case {
    std::string encoded;
    std::string name;
  } const kCases[] = {
      {Seq16() + ".tar", "000102030405060708090a0b0c0d0e0f.tar"},
      {Seq16(), "000102030405060708090a0b0c0d0e0f"},
      {std::string(16, '\xff') + ".zip", std::string(32, 'f') + ".zip"},
      {std::string(16, '\0') + "x\xe4\xb8\xad", std::string(32, '0') + "x\xe4\xb8\xad"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(decFn(c.encoded), c.name);
    EXPECT_EQ(encFn(c.name), c.encoded);
  }
}

// A value shorter than 16 bytes decodes to the empty name; 15 bytes is one short.
TEST(FileNameTest, ShortValueIsAProbe) {
  EXPECT_EQ(decFn(""), "");
  EXPECT_EQ(decFn(std::string(15, 'a')), "");
}

// Uppercase digits give the same bytes as lowercase. The refused names have a non-hex 'g', only 31
// digits, or a space among the 32; each must raise an error, which trisk::Catch stores in err.
TEST(FileNameTest, EncodeTakesEitherCaseAndRefusesOtherDigits) {
  EXPECT_EQ(encFn("ABCDEF0123456789abcdef0123456789.x"),
            Bytes({0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                   0x45, 0x67, 0x89}) +
                ".x");
  for (const std::string bad :
       {"g0000000000000000000000000000000", "0000000000000000000000000000000",
        "000000000000000000000000000000 0"}) {
    trisk::Error err;
    trisk::Catch(err, [&] { encFn(bad); });
    EXPECT_TRUE(err) << bad;
  }
}

// Separators, NUL, the glob characters *, ? and [, and backslash are refused, as are "." and "..";
// "..." is plain. A lone ']' passes while "[ab]" does not. ListParts builds a glob pattern from
// the name, so its wildcard must stay the only one.
TEST(FileNameTest, PlainNames) {
  struct Case {
    std::string name;
    bool plain;
  } const kCases[] = {
      {std::string(32, 'a') + ".tar", true},
      {std::string(32, 'a') + ".a-b_c]^!{},~", true},
      {std::string(32, 'a') + "/x", false},
      {std::string(32, 'a') + "/../../etc", false},
      {std::string(32, 'a') + std::string(1, '\0') + "x", false},
      {std::string(32, 'a') + "*", false},
      {std::string(32, 'a') + ".t?r", false},
      {std::string(32, 'a') + "[ab]", false},
      {std::string(32, 'a') + "\\x", false},
      {".", false},
      {"..", false},
      {"...", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsPlainName(c.name), c.plain) << c.name;
}

// A name ending like the assembly file, the failed-upload marker or a part file of another
// name is refused; near misses are ordinary names.
TEST(FileNameTest, NamesOfAnotherUploadsFiles) {
  // Every case shares the same 32-character prefix and differs only in its ending.
  const std::string n(32, 'a');
  struct Case {
    std::string name;
    bool refused;
  } const kCases[] = {
      {n + ".tar.tmp", true},
      {n + ".tar.err", true},
      {n + ".tmp", true},
      {n + ".err", true},
      {n + ".tar.part_7", true},
      {n + ".tar.part_0", true},
      {n + ".tar.part_007", true},
      {n + ".part_12345678901234567890", true},
      {n + ".tar.part_7.tmp", true},
      {n + ".tar", false},
      {n, false},
      {n + ".tar.part_", false},
      {n + ".tar.part_x", false},
      {n + ".tar.part_7x", false},
      {n + ".tar.part_-7", false},
      {n + ".tar.part_+7", false},
      {n + ".tar.part7", false},
      {n + ".tar_7", false},
      {n + ".tmpx", false},
      {n + ".tmp.tar", false},
      {n + ".errx", false},
      {n + ".err.zip", false},
      {n + "tmp", false},
      {n + ".TMP", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(NamesAnotherUploadsFile(c.name), c.refused) << c.name;
}

// HeldChunk reads after the last ".part_" (rfind), so "n.part_3.part_9" holds 9. A leading '+' is
// stripped; "+-3" leaves "-3", which parses below 1 and is refused. The upper bound is kMaxChunk,
// and "5.tmp" fails because parsing stops before the end.
TEST(PartFileTest, ChunkNumbers) {
  struct Case {
    const char* part;
    std::optional<std::int64_t> held;
  } const kCases[] = {
      {"n.part_1", 1},
      {"n.part_42", 42},
      {"n.part_+7", 7},
      {"n.part_007", 7},
      {"n.part_2147483647", 2147483647},
      {"n.part_2147483648", std::nullopt},
      {"n.part_99999999999999999999", std::nullopt},
      {"n.part_0", std::nullopt},
      {"n.part_-3", std::nullopt},
      {"n.part_+-3", std::nullopt},
      {"n.part_", std::nullopt},
      {"n.part_5.tmp", std::nullopt},
      {"n.part_5x", std::nullopt},
      {"n.part_ 5", std::nullopt},
      {"n.part_3.part_9", 9},
      {"n.part3", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(HeldChunk(c.part), c.held) << c.part;
}

TEST(PartFileTest, HeldChunksAreSortedAndDistinct) {
  // "n.part_2" and "n.part_02" both hold 2 and are kept once; the .tmp part and part_0 hold
  // nothing. The result is sorted.
  EXPECT_THAT(
      HeldChunks({"n.part_10", "n.part_2", "n.part_2.tmp", "n.part_02", "n.part_0", "n.part_1"}),
      ElementsAre(1, 2, 10));
  EXPECT_THAT(HeldChunks({"n.part_3.tmp"}), IsEmpty());
}

// A reply as a query builds it before the missing list: the name, the status and the highest
// held chunk.
nemb::Prop ReplyHead(std::size_t name_len, std::int64_t max) {
  // Set in the same order as Query does, so the bytes counted before the missing list match a real
  // reply.
  nemb::Prop p;
  nemb::Set(p, internal::tagFile, std::string(name_len, 'n'));
  nemb::Set(p, internal::tagStatus, internal::statusPartial);
  nemb::Set(p, internal::tagMaxChunk, nemb::Int{max});
  return p;
}

std::uint64_t Range(std::int64_t first, std::int64_t last) {
  // first goes in the high 32 bits and last in the low: Range(5, 7) is 0x0000000500000007.
  return static_cast<std::uint64_t>(first) << 32 | static_cast<std::uint64_t>(last);
}

// The check reserves 6 bytes for a single and 10 for a run, though a single may add less (adding 1
// took 263 to 266). For "a run exactly at the limit", 256 + 3 + 3 = 262 and 262 + 10 = 272 fit the
// run 1..2. The single 4 would then need 272 + 6 > 272, so it is left out.
TEST(MissingListTest, SinglesRunsAndBudget) {
  struct Case {
    const char* what;
    std::size_t name_len;
    std::int64_t mtu;
    std::vector<std::int64_t> held;
    std::vector<std::int64_t> singles;
    std::vector<std::uint64_t> runs;
  } const kCases[] = {
      {"gaps of one and three", 16, 1400, {1, 2, 4, 8}, {3}, {Range(5, 7)}},
      {"nothing missing", 16, 1400, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, {}},
      {"two in a row are a run", 16, 1400, {3}, {}, {Range(1, 2)}},
      {"one below the first held", 16, 1400, {2, 3}, {1}, {}},
      {"numbers above the highest never count", 16, 1400, {1}, {}, {}},
      // 257 + 3 + 3 = 263 bytes before the list: a run needs 273 > 272.
      {"first run does not fit", 255, 272, {9}, {}, {}},
      // 263 + 6 = 269 and 266 + 6 = 272 fit, 269 + 6 = 275 does not.
      {"singles until the budget ends", 255, 272, {2, 4, 6}, {1, 3}, {}},
      // The run 3..4 does not fit, so the single 6 after it is not tried although it would.
      {"stop ends the list", 252, 272, {2, 5, 7}, {1}, {}},
      {"a run exactly at the limit", 254, 272, {3, 5}, {}, {Range(1, 2)}},
  };
  for (const Case& c : kCases) {
    // The head carries the highest held number, as Query's tagMaxChunk does.
    nemb::Prop reply = ReplyHead(c.name_len, c.held.back());
    AddMissing(reply, c.held, c.mtu);
    EXPECT_THAT(reply.Ints(internal::tagMissing), ElementsAreArray(c.singles)) << c.what;
    std::vector<std::uint64_t> runs;
    // Each run value is 8 bytes, low byte first on the wire (see the next test), copied back into
    // a uint64 to compare with Range.
    for (const nemb::Bytes& v : reply.Gets(internal::tagMissingRange)) {
      ASSERT_EQ(v.size(), 8u) << c.what;
      std::uint64_t r;
      std::memcpy(&r, v.data(), 8);
      runs.push_back(r);
    }
    EXPECT_THAT(runs, ElementsAreArray(c.runs)) << c.what;
    // Whatever the cut, the entries never exceed the budget.
    EXPECT_LE(reply.Size() - 2, static_cast<std::size_t>(c.mtu)) << c.what;
  }
}

TEST(MissingListTest, WireBytesOfTheExample) {
  nemb::Prop reply;
  // tagMaxChunk is set first yet serializes last, so entries come out in tag order, not insertion
  // order. The Int values 3 and 8 appear as 0x06 and 0x10.
  nemb::Set(reply, internal::tagMaxChunk, nemb::Int{8});
  const std::vector<std::int64_t> held = {1, 2, 4, 8};
  AddMissing(reply, held, 1400);
  const std::vector<std::uint8_t> wire = reply.Serialize();
  EXPECT_THAT(wire, ElementsAre(0x11, 0x01, 0x06,                                            // 3
                                0x12, 0x08, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // 5..7
                                0x13, 0x01, 0x10));  // max 8
}

// The list as a plain walk from 1 to the highest held number would give it.
nemb::Prop WalkedReply(const std::vector<std::int64_t>& held, std::size_t name_len,
                       std::int64_t mtu) {
  // A reference that walks every number from 1 to max, with one flag per number, so its cost grows
  // with max; only small maxima are fed to it.
  nemb::Prop reply = ReplyHead(name_len, held.empty() ? 0 : held.back());
  const std::int64_t max = held.empty() ? 0 : held.back();
  std::vector<bool> have(static_cast<std::size_t>(max) + 1);
  for (std::int64_t h : held) have[static_cast<std::size_t>(h)] = true;
  for (std::int64_t n = 1; n <= max;) {
    if (have[static_cast<std::size_t>(n)]) {
      ++n;
      continue;
    }
    std::int64_t last = n;
    while (last + 1 <= max && !have[static_cast<std::size_t>(last + 1)]) ++last;
    // The same measure as EntriesSize in AddMissing.
    const std::int64_t s = static_cast<std::int64_t>(reply.Size()) - 2;
    if (n == last) {
      if (s + 6 > mtu) break;
      nemb::Set(reply, internal::tagMissing, nemb::Int{n});
    } else {
      if (s + 10 > mtu) break;
      nemb::Set(reply, internal::tagMissingRange, Range(n, last));
    }
    n = last + 1;
  }
  return reply;
}

TEST(MissingListTest, SameBytesAsAWalkFromOne) {
  // The fixed seed makes every round repeatable from its printed round number.
  std::mt19937 rng(12);
  for (int round = 0; round < 300; ++round) {
    const std::int64_t max = 1 + static_cast<std::int64_t>(rng() % 400);
    // A density from 0 to 999 per mille gives rounds from almost empty to almost full.
    const unsigned keep_per_mille = rng() % 1000;
    std::vector<std::int64_t> held;
    for (std::int64_t n = 1; n < max; ++n) {
      if (rng() % 1000 < keep_per_mille) held.push_back(n);
    }
    // max is always held, as the highest held number is in a real query.
    held.push_back(max);
    const std::size_t name_len = 16 + rng() % 240;
    // Name lengths of 16 to 255 and budgets of 272 to 1472 make the budget cut some lists short.
    const std::int64_t mtu = 272 + static_cast<std::int64_t>(rng() % 1201);
    nemb::Prop got = ReplyHead(name_len, max);
    AddMissing(got, held, mtu);
    EXPECT_EQ(got.Serialize(), WalkedReply(held, name_len, mtu).Serialize())
        << "round " << round << " max " << max << " mtu " << mtu;
  }
}

TEST(MissingListTest, HighNumbersCostTheirGapsOnly) {
  // Two held chunks far apart: one run, computed without walking two billion numbers.
  nemb::Prop reply = ReplyHead(16, 2147483647);
  const std::vector<std::int64_t> held = {1, 2147483647};
  // The loop sees only the two held numbers; the walking reference would need about two billion
  // flags here.
  AddMissing(reply, held, 1400);
  ASSERT_EQ(reply.Gets(internal::tagMissingRange).size(), 1u);
  std::uint64_t r;
  std::memcpy(&r, reply.Get(internal::tagMissingRange).data(), 8);
  EXPECT_EQ(r, Range(2, 2147483646));
}

// A probe needs no files, so it shows the datagram finisher alone: whether the reply goes out
// or the send fails, the record's buffer is back in the pool when the handling ends.
TEST(DatagramFinisherTest, BufferGoesBackWhetherOrNotTheReplyIsSent) {
  // The probe 0x01 0x01 0x00 is tagOper, length 1, operQuery, with no tagFile, so no file is
  // touched.
  cfg.MTU = 1400;
  logDebug = zelk::NewDebugger();
  platform::Result<platform::UdpSocket> sock = platform::UdpSocket::Listen(0);
  ASSERT_TRUE(sock.ok()) << sock.error();
  const auto conn = std::make_shared<const platform::UdpSocket>(std::move(sock).value());
  // Dialing ::1 makes the peer's address IPv6, checked below before it is cast to sockaddr_in6.
  platform::Result<platform::UdpClient> peer = platform::UdpClient::Dial("::1", conn->port());
  ASSERT_TRUE(peer.ok()) << peer.error();
  ASSERT_TRUE(peer->Send("hello").ok());
  char buf[64];
  platform::UdpAddr peer_addr;
  ASSERT_TRUE(conn->ReadFrom(buf, sizeof buf, &peer_addr).ok());
  ASSERT_EQ(peer_addr.storage.ss_family, AF_INET6);
  platform::UdpAddr nowhere = peer_addr;  // port 0: every send to it fails
  reinterpret_cast<sockaddr_in6&>(nowhere.storage).sin6_port = 0;

  struct Case {
    const char* what;
    platform::UdpAddr src;
    bool answered;
  } const kCases[] = {{"reply sent", peer_addr, true}, {"send fails", nowhere, false}};
  const std::string probe = Bytes({0x01, 0x01, 0x00});
  for (const Case& c : kCases) {
    // Counters are read before each case, so only this datagram's change is tested: InUse back
    // where it was and Returned up by exactly one, in both cases.
    const std::size_t in_use = bufferPool().InUse();
    const std::size_t returned = bufferPool().Returned();
    data rec;
    rec.ptr = bufferPool().Take();
    std::memcpy(rec.ptr->data(), probe.data(), probe.size());
    rec.len = static_cast<std::int64_t>(probe.size());
    rec.src = c.src;
    rec.conn = conn;
    HandleDatagram(std::move(rec));
    EXPECT_EQ(bufferPool().InUse(), in_use) << c.what;
    EXPECT_EQ(bufferPool().Returned(), returned + 1) << c.what;
    platform::Result<std::optional<std::size_t>> got =
        peer->Receive(buf, sizeof buf, c.answered ? platform::testing::kPatience : 0ms);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(got->has_value(), c.answered) << c.what;
    if (c.answered && got->has_value()) {
      // tagMTU, length 2, 1400 as 0x78 0x05 (low byte first), then tagStatus, length 1, statusNew.
      EXPECT_EQ(std::string(buf, **got), Bytes({0x09, 0x02, 0x78, 0x05, 0x10, 0x01, 0x00}));
    }
  }
}

}  // namespace
}  // namespace station
