#include "station/digest_copy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/digest.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/without_tasks.h"
#include "station/test_util.h"
#include "trisk/trisk.h"

namespace station {
namespace {

using testing::Hex;
using testing::Slurp;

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

// A filing thread that cannot have its hashing helper (a task limit reached) hashes on its own
// thread: the copy still succeeds with the right digest, rather than failing the archive.
TEST(CopyWithMd5Test, HashesWithoutAHelperThread) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::string text(5 << 20, '\0');  // several pieces large enough to go to a helper
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + (i >> 11));
  const std::string want = Hex(platform::Md5::Of(text));
  const std::string path = tmp / "out";
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);  // the child runs as a user of its own
  // A process of its own, started afresh: one that other tests of this binary ran in holds a
  // hashing helper for its main thread, and a fork would take that state without its thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(platform::testing::WithoutTasks([&] {
    platform::Result<platform::File> out = platform::File::Open(
        path, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate);
    if (!out.ok()) return 2;
    std::string got;
    trisk::Error err;
    trisk::Catch(err, [&] { got = CopyWithMd5(Reader(text), *out); });
    if (err) return 3;
    if (!out->Close().ok()) return 4;
    return got == want && Slurp(path) == text ? 0 : 5;
  })),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace station
