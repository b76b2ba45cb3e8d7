#include "station/digest_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/digest.h"
#include "platform/testing/temp_dir.h"
#include "trisk/trisk.h"

namespace station {
namespace {

std::string Hex(const platform::Md5::Digest& d) {
  std::string out;
  for (unsigned char b : d) out += platform::Sprintf("%02x", b);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A reader over `text` that gives pieces of varying sizes, and fails after `fail_at` bytes.
ReadFn Reader(const std::string& text, std::size_t fail_at = std::string::npos) {
  auto pos = std::make_shared<std::size_t>(0);
  auto turn = std::make_shared<std::size_t>(0);
  return [=](char* buf, std::size_t n) -> platform::Result<std::size_t> {
    if (*pos >= fail_at) return platform::Fail("tar: Truncated tar archive");
    static constexpr std::size_t kSizes[] = {1, 4096, 1 << 20, 333333, 7};
    const std::size_t k = std::min({n, kSizes[(*turn)++ % 5], text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(CopyWithMd5Test, CopiesAndHashesEveryPiece) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::string big(9 << 20 | 123, '\0');  // several pieces and write-back steps
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const std::string& text : {std::string(), std::string("abc"), big}) {
    SCOPED_TRACE(text.size());
    platform::File out = std::move(platform::File::Open(tmp / "out", platform::File::kWrite |
                                                                         platform::File::kCreate |
                                                                         platform::File::kTruncate))
                             .value();
    EXPECT_EQ(CopyWithMd5(Reader(text), out), Hex(platform::Md5::Of(text)));
    ASSERT_TRUE(out.Close().ok());
    EXPECT_TRUE(Slurp(tmp / "out") == text);
  }
}

TEST(CopyWithMd5Test, ReaderFailureIsRaised) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string text(3 << 20, 'x');
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{1}, std::size_t{2} << 20}) {
    SCOPED_TRACE(fail_at);
    platform::File out = std::move(platform::File::Open(tmp / "out", platform::File::kWrite |
                                                                         platform::File::kCreate |
                                                                         platform::File::kTruncate))
                             .value();
    trisk::Error err;
    trisk::Catch(err, [&] { (void)CopyWithMd5(Reader(text, fail_at), out); });
    EXPECT_EQ(err.Text(), "tar: Truncated tar archive");
    err = nullptr;
    trisk::Catch(err, [&] { CopyStream(Reader(text, fail_at), out); });
    EXPECT_EQ(err.Text(), "tar: Truncated tar archive");
  }
}

}  // namespace
}  // namespace station
