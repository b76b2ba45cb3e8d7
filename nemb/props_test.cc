/*
 * Tests the property-list codec in both directions. Serializing turns one set or a list of sets
 * into bytes, either into the caller's buffer or into storage the result owns. Parsing reads those
 * bytes back and returns a view of whatever follows the list. Expected bytes are hex strings
 * joined with Cat around the fixed encodings kA and kB, and a list is read by checking for two
 * zero bytes at each point.
 */
#include "nemb/props.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nemb/test_util.h"

namespace nemb {
namespace {

using ::nemb::testing::Hex;
using ::nemb::testing::Raw;
using ::nemb::testing::Unhex;
using ::testing::ElementsAre;

// Set A: tag 1 the 8-bit 2; tag 3 the native 300 then -3; tag 7 the text "ab".
Prop SetA() {
  // Tags are added out of order. kA starts with tag 1, so the writer orders entries by tag, while
  // the two tag-3 values keep the order they were added in.
  Prop a;
  Set(a, 7, "ab");  // added out of tag order on purpose
  Set(a, 1, uint8_t{2});
  Set(a, 3, Int{300});
  Set(a, 3, Int{-3});
  return a;
}

// Set B: tag 4 the 32-bit unsigned 1.
Prop SetB() { return Set(Prop{}, 4, uint32_t{1}); }

constexpr char kA[] = "01 01 02 03 02 d8 04 03 01 05 07 02 61 62";
constexpr char kB[] = "04 04 01 00 00 00";

// Skips empty parts so that an expected empty trailing string adds no stray space. For example,
// Cat({"a", "", "b"}) gives "a b".
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// std::nullopt asks for no trailing data. An empty vector asks for zero trailing bytes, which
// still puts the "00 00" end of list after the last set, as the {} case shows with "00 00" against
// "".
std::string WriteHex(const Props& list, std::optional<std::vector<uint8_t>> trailing) {
  std::optional<std::span<const uint8_t>> t;
  if (trailing) t = std::span<const uint8_t>(*trailing);
  return Hex(list.SerializeTo({}, t).bytes());
}

// Without trailing data, the final "00 00" after the last set is left off. With trailing data,
// both the set's "00 00" and the list's "00 00" come before it.
TEST(SerializeTest, WritesListForms) {
  const std::vector<uint8_t> xy = Unhex("58 59");
  const struct {
    std::string got;
    std::string want;
  } kCases[] = {
      {Hex(SetA().Serialize()), kA},
      {Hex(Props{SetA(), SetB()}.Serialize()), Cat({kA, "00 00", kB})},
      {WriteHex({SetA(), SetB()}, std::nullopt), Cat({kA, "00 00", kB})},
      {WriteHex({SetA(), SetB()}, xy), Cat({kA, "00 00", kB, "00 00 00 00 58 59"})},
      {WriteHex({}, xy), "00 00 58 59"},
      {WriteHex({}, std::vector<uint8_t>{}), "00 00"},
      {WriteHex({SetA()}, std::vector<uint8_t>{}), Cat({kA, "00 00 00 00"})},
      {Hex(Props{SetA(), Prop{}, SetB()}.Serialize()), Cat({kA, "00 00 00 00", kB})},
      {Hex(Props{Prop{}}.Serialize()), ""},
      {Hex(Prop{}.Serialize()), ""},
      // Nothing to write and no marker to leave off.
      {Hex(Props{}.Serialize()), ""},
      // A probe reply: mtu 1400 and status 0.
      {Hex(Set(Set(Prop{}, 16, uint8_t{0}), 9, int16_t{1400}).Serialize()), "09 02 78 05 10 01 00"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(kCases[i].got, kCases[i].want) << "case " << i;
  }
  EXPECT_EQ(SetA().Serialize().size(), 14u);
}

// The result is 22 bytes, or 22 + 4 + 2 = 28 with xy. Without trailing data the buffer must still
// hold 26 bytes (25 is refused), room for the full end of list although only 22 bytes are
// reported.
TEST(SerializeTest, WritesIntoCallerBufferOnlyWhenLongEnough) {
  const Props list{SetA(), SetB()};
  const std::vector<uint8_t> xy = Unhex("58 59");
  const struct {
    size_t buf_len;
    std::optional<std::span<const uint8_t>> trailing;
    bool used;
    size_t result_len;
  } kCases[] = {
      {26, std::nullopt, true, 22}, {40, std::nullopt, true, 22}, {25, std::nullopt, false, 22},
      {28, xy, true, 28},           {27, xy, false, 28},          {0, std::nullopt, false, 22},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "buffer of " << c.buf_len);
    // 0xee filler shows which bytes the writer touched.
    std::vector<uint8_t> buf(c.buf_len, 0xee);
    buf.reserve(100);  // capacity does not count, only length
    const std::vector<uint8_t> before = buf;
    const nemb::Written out = list.SerializeTo(buf, c.trailing);
    ASSERT_EQ(out.size(), c.result_len);
    EXPECT_EQ(out.in_caller_buffer(), c.used);
    if (!c.used) {
      EXPECT_EQ(buf, before);
      EXPECT_NE(out.data(), buf.data());
      continue;
    }
    EXPECT_EQ(out.data(), buf.data());
    if (!c.trailing) {
      // The left-off marker is written all the same; what lies beyond it is untouched.
      EXPECT_EQ(buf[22], 0);
      // Only two marker bytes are written past the reported 22; bytes 24 and 25 keep their filler.
      EXPECT_EQ(buf[23], 0);
      for (size_t i = 24; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xee) << i;
    }
  }
}

// The result must keep its own storage across a move, since its bytes live outside any caller
// buffer here.
TEST(SerializeTest, ResultSurvivesMove) {
  nemb::Written out = Props{SetA()}.SerializeTo({}, std::nullopt);
  nemb::Written moved = std::move(out);
  EXPECT_EQ(Hex(moved.bytes()), kA);
}

// Expected content of one parsed set: tag and value bytes, in wire order.
Prop Entries(std::initializer_list<std::pair<uint8_t, const char*>> entries) {
  Prop p;
  // Raw turns the hex into bytes, so each entry holds exactly those value bytes. A set built this
  // way compares equal to a parsed set without knowing the value types.
  for (const auto& [tag, hex] : entries) Set(p, tag, Raw(hex));
  return p;
}

// Two zero pairs in a row end the list. That is why "kA 00 00 00 00 kB" yields only SetA, with kB
// left as trailing data.
TEST(ParseTest, ReadsListsAndTrailingData) {
  const struct {
    std::string input;
    Props want;
    std::string trailing;
  } kCases[] = {
      {Cat({kA, "00 00", kB}), {SetA(), SetB()}, ""},
      {Cat({kA, "00 00", kB, "00 00 00 00 58 59"}), {SetA(), SetB()}, "58 59"},
      {Cat({kA, "00 00 00 00", kB}), {SetA()}, kB},
      {Cat({kA, "00 00", kB, "00 00"}), {SetA(), SetB()}, ""},
      {"00 00 58 59", {}, "58 59"},
      {"", {}, ""},
      {"00 00", {}, ""},
      {"01 00", {Entries({{1, ""}})}, ""},
      {"02 01 41 01 01 42", {Entries({{2, "41"}, {1, "42"}})}, ""},
      {"01 01 41 01 01 42", {Entries({{1, "41"}, {1, "42"}})}, ""},
      // What follows the end of the list is not read, not even as a broken entry.
      {"01 01 41 00 00 00 00 02 01 42", {Entries({{1, "41"}})}, "02 01 42"},
      {"00 00 01", {}, "01"},
      {"00 00 00 05", {}, "00 05"},
      {"01 ff " + Hex(std::string(255, 'z')), {Set(Prop{}, 1, std::string(255, 'z'))}, ""},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i << ": " << kCases[i].input);
    const std::vector<uint8_t> in = Unhex(kCases[i].input);
    const ParseResult r = Parse(in);
    ASSERT_EQ(r.err, nullptr) << r.err->what();
    EXPECT_EQ(r.props, kCases[i].want);
    EXPECT_EQ(Hex(r.trailing), kCases[i].trailing);
  }
}

// Reads typed values back from the entries of the worked example.
TEST(ParseTest, DecodesWorkedExample) {
  const ParseResult r = Parse(Unhex(Cat({kA, "00 00", kB})));
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(r.props.size(), 2u);
  EXPECT_EQ(r.props[0].Uint8(1), 2);
  EXPECT_THAT(r.props[0].Ints(3), ElementsAre(300, -3));
  EXPECT_EQ(r.props[0].Get(7), "ab");
  EXPECT_EQ(r.props[1].Uint32(4), 1u);
}

// Errors are shared objects compared by address. A failed parse yields no sets and no trailing
// view, even if some sets were read before the failure.
TEST(ParseTest, FailsWithSharedErrors) {
  const Error* eof = &ErrUnexpectedEOF();
  const Error* invalid = &ErrInvalidSequence();
  const struct {
    std::string input;
    const Error* want;
  } kCases[] = {
      {"01", eof},
      {"00", eof},
      {"01 05 41", eof},
      {"01 01 02 00 00 00", eof},  // one byte after a marker
      {"01 01 41 00", eof},
      {"01 ff " + Hex(std::string(254, 'z')), eof},
      {"00 05 41 42 43 44 45", invalid},
      {"00 05", invalid},  // even though the announced value is missing
      {"01 01 41 00 01", invalid},
      {"01 01 41 00 00 00 07", invalid},
  };
  for (const auto& c : kCases) {
    const std::vector<uint8_t> in = Unhex(c.input);
    const ParseResult r = Parse(in);
    EXPECT_EQ(r.err, c.want) << c.input;
    EXPECT_TRUE(r.props.empty()) << c.input;
    EXPECT_TRUE(r.trailing.empty()) << c.input;
  }
  EXPECT_STREQ(eof->what(), "unexpected EOF");
  EXPECT_STREQ(invalid->what(), "nemb: invalid sequence");
}

TEST(ParseTest, CopiesValuesButViewsTrailingData) {
  // Layout: tag and length (2 bytes), 17 value bytes, then "00 00 00 00" (4 bytes). The trailing
  // data therefore starts at offset 2 + 17 + 4 = 23.
  std::vector<uint8_t> in = Unhex("02 11 " + Hex(std::string(17, 'a')) + " 00 00 00 00 58 59");
  const ParseResult r = Parse(in);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.trailing.data(), in.data() + 23);
  // Zeroing the input shows the two halves of the result differ: the value was copied, but the
  // trailing span still points into the input.
  std::fill(in.begin(), in.end(), 0);
  EXPECT_EQ(r.props[0].Get(2), std::string(17, 'a'));
  EXPECT_EQ(Hex(r.trailing), "00 00");  // the view follows the input
}

TEST(RoundTripTest, ParseGivesBackWhatWasWritten) {
  Prop big;
  // Counts down by 17 from 255 to 17, giving 15 entries of 200 bytes each.
  for (int tag = 255; tag >= 1; tag -= 17)
    Set(big, static_cast<uint8_t>(tag), std::string(200, 'q'));
  const std::vector<uint8_t> chunk(1361, 0x5a);
  const Props lists[] = {{SetA()}, {SetA(), SetB()}, {big, SetA(), big}};
  for (const Props& list : lists) {
    const std::vector<uint8_t> plain = list.Serialize();
    ParseResult r = Parse(plain);
    ASSERT_EQ(r.err, nullptr);
    EXPECT_EQ(r.props, list);
    EXPECT_TRUE(r.trailing.empty());

    // The same list again, now followed by 1361 trailing bytes that must come back unchanged.
    const nemb::Written with = list.SerializeTo({}, std::span<const uint8_t>(chunk));
    r = Parse(with.bytes());
    ASSERT_EQ(r.err, nullptr);
    EXPECT_EQ(r.props, list);
    EXPECT_TRUE(std::equal(r.trailing.begin(), r.trailing.end(), chunk.begin(), chunk.end()));
  }
}

}  // namespace
}  // namespace nemb
