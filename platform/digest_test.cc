/*
 * Checks Md5 and Crc32 against published test vectors, and checks that feeding the same bytes in
 * two pieces gives the same result as hashing them at once. Digests are compared as hex text
 * through EncodeHex, so a failure shows both strings.
 */
#include "platform/digest.h"

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "platform/strconv.h"

namespace platform {
namespace {

struct Md5Case {
  const char* input;
  const char* hex;
};

// The test suite of RFC 1321, appendix A.5.
constexpr Md5Case kMd5Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, KnownDigests) {
  for (const Md5Case& c : kMd5Cases) {
    EXPECT_EQ(EncodeHex(Md5::Of(c.input)), c.hex) << '"' << c.input << '"';
  }
}

// The 80-byte input spans more than one 64-byte MD5 block. Cuts at 0, 7, …, 77 fall on both sides
// of the block boundary, and cut 0 feeds an empty first piece.
TEST(Md5Test, StreamingInAnySplitEqualsOneShot) {
  const std::string text = kMd5Cases[6].input;
  for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
    Md5 m;
    m.Update(std::string_view(text).substr(0, cut));
    m.Update(std::string_view(text).substr(cut));
    EXPECT_EQ(EncodeHex(m.Sum()), kMd5Cases[6].hex) << "cut at " << cut;
  }
}

// Sum is taken mid-stream and the same object then takes more bytes. The moved-to object must
// carry the whole state, so its digest covers all of "message digest!".
TEST(Md5Test, SumLeavesTheDigestOpenForMoreBytes) {
  Md5 m;
  m.Update("message ");
  EXPECT_EQ(EncodeHex(m.Sum()), EncodeHex(Md5::Of("message ")));
  m.Update("digest");
  EXPECT_EQ(EncodeHex(m.Sum()), "f96b697d7cb7938d525a2f31aaf161d0");
  Md5 moved(std::move(m));
  moved.Update("!");
  EXPECT_EQ(EncodeHex(moved.Sum()), EncodeHex(Md5::Of("message digest!")));
}

struct CrcCase {
  std::string_view input;
  std::uint32_t crc;
};

// The CRC-32 of empty input is 0, the same as crc_'s initial value, so a fresh Crc32 already sums
// nothing correctly. The four NUL bytes need an explicit length, because a plain literal would
// stop at the first NUL.
constexpr CrcCase kCrcCases[] = {
    {"", 0x00000000},
    {"123456789", 0xcbf43926},  // the check value of CRC-32/ISO-HDLC
    {"a", 0xe8b7be43},
    {"The quick brown fox jumps over the lazy dog", 0x414fa339},
    {std::string_view("\0\0\0\0", 4), 0x2144df1c},
};

TEST(Crc32Test, KnownChecksums) {
  for (const CrcCase& c : kCrcCases) {
    EXPECT_EQ(Crc32::Of(c.input), c.crc) << '"' << c.input << '"';
  }
}

// Every cut from 0 to 43 is tried, so both an empty first piece and an empty second piece are
// covered. The sum after two Updates must equal Of of the whole text.
TEST(Crc32Test, StreamingInAnySplitEqualsOneShot) {
  const std::string_view text = kCrcCases[3].input;
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Crc32 c;
    c.Update(text.substr(0, cut));
    c.Update(text.substr(cut));
    EXPECT_EQ(c.Sum(), kCrcCases[3].crc) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace platform
