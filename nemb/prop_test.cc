/*
 * Checks how Set encodes each accepted value type and which types it accepts at compile time, then
 * checks Prop's getters. Most cases build a fresh set with the rvalue Set overload and read it
 * back, so the tests share no state. Stored puts one value under tag 1 and renders its bytes with
 * Hex, for comparison with spaced hex text. Raw builds byte-string values directly, so tests can
 * store malformed varints and short fixed-width values that Set never produces from a number.
 */
#include "nemb/prop.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nemb/test_util.h"

namespace nemb {
namespace {

using ::nemb::testing::Hex;
using ::nemb::testing::Raw;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The bytes Set stores for one value.
template <class T>
std::string Stored(const T& value) {
  return Hex(Set(Prop{}, 1, value).Get(1));
}

TEST(SetTest, EncodesEachValueType) {
  const std::string text300(300, 'x');
  const std::vector<uint8_t> bytes300(300, 0xab);
  // Int is zig-zagged, then varint-coded. 300 becomes 600 (0x258), written low seven bits first
  // with the continue bit: 0x58|0x80 = d8, then 600>>7 = 4. Int{-3} zig-zags to 5. Uint skips the
  // zig-zag, so 300 gives ac 02. Fixed-width types are raw little-endian bytes. Texts and byte
  // strings over 255 bytes keep their first 255.
  const struct {
    std::string got;
    std::string want;
  } kCases[] = {
      {Stored(Int{300}), "d8 04"},
      {Stored(Int{-3}), "05"},
      {Stored(Int{0}), "00"},
      {Stored(Int{std::numeric_limits<int64_t>::min()}), "ff ff ff ff ff ff ff ff ff 01"},
      {Stored(Int{std::numeric_limits<int64_t>::max()}), "fe ff ff ff ff ff ff ff ff 01"},
      {Stored(Uint{300}), "ac 02"},
      {Stored(Uint{std::numeric_limits<uint64_t>::max()}), "ff ff ff ff ff ff ff ff ff 01"},
      {Stored(int8_t{-2}), "fe"},
      {Stored(uint8_t{2}), "02"},
      {Stored(int16_t{300}), "2c 01"},
      {Stored(int16_t{-2}), "fe ff"},
      {Stored(uint16_t{0xabcd}), "cd ab"},
      {Stored(int32_t{-2}), "fe ff ff ff"},
      {Stored(uint32_t{1}), "01 00 00 00"},
      {Stored(int64_t{-2}), "fe ff ff ff ff ff ff ff"},
      {Stored(uint64_t{1}), "01 00 00 00 00 00 00 00"},
      {Stored(1.0f), "00 00 80 3f"},
      {Stored(1.0), "00 00 00 00 00 00 f0 3f"},
      {Stored("ab"), "61 62"},
      {Stored(std::string("ab")), "61 62"},
      {Stored(std::string_view("ab")), "61 62"},
      {Stored(""), ""},
      {Stored(static_cast<const char*>(nullptr)), ""},
      {Stored(std::string("\xe4\xbd\xa0")), "e4 bd a0"},
      {Stored(Raw("00 ff 10")), "00 ff 10"},
      {Stored(std::span<const uint8_t>(Raw("07"))), "07"},
      {Stored(std::vector<uint8_t>{}), ""},
      {Stored(text300), Hex(std::string(255, 'x'))},
      {Stored(bytes300), Hex(std::string(255, '\xab'))},
  };
  // The table rows have no names, so the index in the message identifies a failing row.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(kCases[i].got, kCases[i].want) << "case " << i;
  }
}

TEST(SetTest, CutsTextInsideMultiByteCharacter) {
  // 127 three-byte characters are 381 bytes; the cut at 255 falls inside the 86th.
  std::string text;
  for (int i = 0; i < 127; ++i) text += "\xe4\xbd\xa0";
  const Bytes v = Set(Prop{}, 1, text).Get(1);
  ASSERT_EQ(v.size(), 255u);
  // The stored value is a plain byte prefix of the input; Set does not move the cut back to a
  // character boundary.
  EXPECT_EQ(v, text.substr(0, 255));
}

TEST(SetTest, AcceptsExactlyTheValueTypes) {
  // char[3] counts because Value tests the decayed type, here char*.
  static_assert(Value<std::string> && Value<std::string_view> && Value<const char*> &&
                Value<char[3]> && Value<std::vector<uint8_t>> && Value<std::span<const uint8_t>>);
  static_assert(Value<Int> && Value<Uint> && Value<int8_t> && Value<uint8_t> && Value<int16_t> &&
                Value<uint16_t> && Value<int32_t> && Value<uint32_t> && Value<int64_t> &&
                Value<uint64_t> && Value<float> && Value<double>);
  enum class Code : uint8_t {};
  struct Wrapped {
    operator int32_t() const { return 1; }
  };
  // Wrapped converts to int32_t yet is refused, because Value compares the decayed type itself and
  // allows no conversions.
  static_assert(!Value<bool> && !Value<char> && !Value<Code> && !Value<Wrapped> &&
                !Value<long double> && !Value<std::byte> && !Value<char16_t> &&
                !Value<std::vector<char>> && !Value<std::u8string> && !Value<std::vector<int>>);
  // long long is checked only where it is a type distinct from int64_t; where the two are one
  // type, it is accepted as int64_t.
  if constexpr (!std::is_same_v<long long, int64_t>) static_assert(!Value<long long>);
}

TEST(SetTest, RefusesTagZeroBeforeAnythingElse) {
  Prop set = Set(Prop{}, 5, uint8_t{7});
  const Prop before = set;
  EXPECT_THAT([&] { Set(set, 0, uint8_t{1}); },
              ThrowsMessage<Error>(StrEq("nemb: tag=0 is reserved")));
  EXPECT_THAT([&] { Set(set, 0, "text"); }, ThrowsMessage<Error>(StrEq("nemb: tag=0 is reserved")));
  // The rvalue overload forwards to the reference one and raises the same way.
  EXPECT_THAT([] { Set(Prop{}, 0, Int{1}); },
              ThrowsMessage<Error>(StrEq("nemb: tag=0 is reserved")));
  EXPECT_EQ(set, before);
}

TEST(SetTest, AppendsInOrderAndOwnsCopies) {
  std::string caller = "first";
  Prop set;
  Prop& same = Set(set, 9, caller);
  EXPECT_EQ(&same, &set);
  // Changing the caller's string after Set leaves the stored value as "first", since Append copies
  // the bytes into the set.
  caller[0] = 'F';
  Set(set, 9, caller);
  Set(set, 2, "two");
  EXPECT_THAT(set.Gets(9), ElementsAre("first", "First"));
  EXPECT_THAT(set.Gets(2), ElementsAre("two"));
  // Get returns the tag's first value in insertion order.
  EXPECT_EQ(set.Get(9), "first");
}

TEST(PropTest, EqualityIgnoresInterleavingOfTags) {
  // Append puts a value after its tag's last one. a and b both end as 1:x, 1:z, 2:y, while c holds
  // 1:z, 1:x, 2:y. Entry-by-entry equality therefore tells them apart only by the order within tag
  // 1.
  Prop a = Set(Set(Set(Prop{}, 1, "x"), 2, "y"), 1, "z");
  Prop b = Set(Set(Set(Prop{}, 2, "y"), 1, "x"), 1, "z");
  Prop c = Set(Set(Set(Prop{}, 2, "y"), 1, "z"), 1, "x");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);  // values of one tag keep their order
}

TEST(PropTest, MissingTagReadsAsZeroOrEmpty) {
  const Prop set = Set(Prop{}, 1, uint8_t{1});
  // Every getter treats an absent tag as an empty list: scalar getters return 0, and list getters
  // return nothing.
  EXPECT_EQ(set.Int(2), 0);
  EXPECT_EQ(set.Uint8(2), 0);
  EXPECT_EQ(set.Int32(2), 0);
  EXPECT_EQ(set.Uint32(2), 0u);
  EXPECT_EQ(set.Get(2), "");
  EXPECT_THAT(set.Gets(2), IsEmpty());
  EXPECT_THAT(set.Ints(2), IsEmpty());
  EXPECT_THAT(Prop{}.Uint32s(1), IsEmpty());
}

TEST(PropTest, IndexPicksValueAndPastEndIsZero) {
  const Prop set = Set(Set(Prop{}, 3, Int{300}), 3, Int{-3});
  EXPECT_EQ(set.Int(3), 300);
  EXPECT_EQ(set.Int(3, 0), 300);
  EXPECT_EQ(set.Int(3, 1), -3);
  EXPECT_EQ(set.Int(3, 2), 0);
  // An unsigned index skips the negative check; 2^63 is past the two values and gives 0.
  EXPECT_EQ(set.Int(3, uint64_t{1} << 63), 0);
  EXPECT_THAT(set.Ints(3), ElementsAre(300, -3));
}

TEST(PropTest, IndexRuleFailures) {
  const Prop set = Set(Set(Prop{}, 4, uint32_t{1}), 4, uint32_t{2});
  const char* kNegative = "Prop.Get: index cannot be negative";
  const char* kTooMany = "Prop.Get: too many indexes";
  EXPECT_THAT([&] { set.Int(4, -1); }, ThrowsMessage<Error>(StrEq(kNegative)));
  EXPECT_THAT([&] { set.Uint8(4, -1); }, ThrowsMessage<Error>(StrEq(kNegative)));
  EXPECT_THAT([&] { set.Int32(4, int64_t{-5}); }, ThrowsMessage<Error>(StrEq(kNegative)));
  // Tag 9 has no values, yet the index error is still raised, because FixedAt raises it before
  // comparing against the list length.
  EXPECT_THAT([&] { set.Uint32(9, -1); }, ThrowsMessage<Error>(StrEq(kNegative)));
  // With both a negative and a surplus index, MakeIndex reports too many indexes, since it checks
  // the count first.
  EXPECT_THAT([&] { set.Int(4, -1, 0); }, ThrowsMessage<Error>(StrEq(kTooMany)));
  EXPECT_THAT([&] { set.Uint8(4, 0, 0); }, ThrowsMessage<Error>(StrEq(kTooMany)));
  EXPECT_THAT([&] { set.Int32(4, 1, 2, 3); }, ThrowsMessage<Error>(StrEq(kTooMany)));
  EXPECT_THAT([&] { set.Uint32(9, 0, 0); }, ThrowsMessage<Error>(StrEq(kTooMany)));
  EXPECT_EQ(set.Uint32(4, 1), 2u);
}

TEST(PropTest, FixedWidthGettersReadShortValuesAsZero) {
  const Prop set = Set(Set(Set(Set(Set(Set(Prop{}, 1, Raw("01 02 03")), 2, Raw("01 00 00 00 ff")),
                                   3, Raw("ff ff ff ff")),
                               4, Raw("")),
                           5, int16_t{300}),
                       6, Raw("ff"));
  // Three bytes are fewer than four, so ReadFixed leaves 0. For tag 2, only the first four of five
  // bytes are read, giving 1.
  EXPECT_EQ(set.Int32(1), 0);
  EXPECT_EQ(set.Int32(2), 1);
  EXPECT_EQ(set.Int32(3), -1);
  EXPECT_EQ(set.Uint32(3), 4294967295u);
  EXPECT_EQ(set.Uint8(4), 0);
  // int16_t{300} is stored as 2c 01, and Uint8 reads the first byte, 0x2c = 44.
  EXPECT_EQ(set.Uint8(5), 44);
  EXPECT_EQ(set.Uint8(6), 255);
  // An empty value is still one element of the list, read as 0.
  EXPECT_THAT(set.Uint8s(4), ElementsAre(0));
}

TEST(PropTest, DecodesVarints) {
  const struct {
    const char* bytes;
    int64_t want;
  } kGood[] = {
      {"d8 04", 300},
      {"d8 04 ff", 300},  // bytes after the varint are ignored
      {"05", -3},
      {"00", 0},
      {"80 00", 0},  // a padded zero is still complete
      {"ff ff ff ff ff ff ff ff ff 01", std::numeric_limits<int64_t>::min()},
      {"fe ff ff ff ff ff ff ff ff 01", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : kGood) {
    // Raw bytes bypass Set's encoders, so the decoder sees exactly the listed bytes. Bytes after
    // the varint's last byte (the one with its high bit clear) are ignored.
    EXPECT_EQ(Set(Prop{}, 1, Raw(c.bytes)).Int(1), c.want) << c.bytes;
  }
  // The tenth byte may only be 00 or 01, since it holds bit 63. A tenth byte of 02 or more, or an
  // eleventh byte, raises the same short-buffer text as an incomplete varint.
  const char* kBad[] = {
      "",                                  // empty
      "80",                                // does not end
      "ff ff",                             // does not end
      "ff ff ff ff ff ff ff ff ff 02",     // beyond 64 bits
      "ff ff ff ff ff ff ff ff ff 81 00",  // beyond 64 bits, longer than ten bytes
      "80 80 80 80 80 80 80 80 80 80 00",  // eleven bytes
  };
  for (const char* bytes : kBad) {
    EXPECT_THAT([&] { Set(Prop{}, 1, Raw(bytes)).Int(1); },
                ThrowsMessage<Error>(StrEq("varint: buffer too short")))
        << bytes;
  }
}

TEST(PropTest, MalformedVarintAnywhereInTagFailsWhateverTheIndex) {
  // The first value, 80, has its continue bit set and no next byte. IntAt decodes every value
  // before looking at the index. So even index 1 (the good Int{7}) and the negative index raise
  // the varint error, not an index error.
  const Prop set = Set(Set(Prop{}, 3, Raw("80")), 3, Int{7});
  for (auto call : {+[](const Prop& p) { p.Int(3, 1); }, +[](const Prop& p) { p.Int(3); },
                    +[](const Prop& p) { p.Int(3, -1); }, +[](const Prop& p) { p.Ints(3); }}) {
    EXPECT_THAT([&] { call(set); }, ThrowsMessage<Error>(StrEq("varint: buffer too short")));
  }
}

TEST(PropTest, Size) {
  EXPECT_EQ(Prop{}.Size(), 2u);
  // 2 for the marker, plus 2+2 for the int16_t and 2+3 for "abc": 11 in all.
  EXPECT_EQ(Set(Set(Prop{}, 1, int16_t{1}), 9, "abc").Size(), 11u);
  // The 300-byte text is stored cut to 255 bytes, so Size counts 255.
  EXPECT_EQ(Set(Prop{}, 1, std::string(300, 'x')).Size(), 2u + 2 + 255);
}

}  // namespace
}  // namespace nemb
