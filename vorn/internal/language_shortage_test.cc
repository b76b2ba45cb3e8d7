// What a shortage leaves of reply language matching once it is over. ICU's allocations go
// through hooks that can fail them; they must be installed before ICU allocates anything, so
// this binary holds no other test, and each trial runs in a child of a process in which ICU has
// done only what the station does at start-up.

#include <unicode/uclean.h>

#include <cstdlib>
#include <new>

#include "gtest/gtest.h"
#include "platform/testing/failing_allocations.h"
#include "vorn/internal/language.h"
#include "vorn/prepare.h"

namespace vorn::internal {
namespace {

using platform::testing::FailingAllocations;

void* Allocate(const void*, std::size_t n) {
  return FailingAllocations::Refuse() ? nullptr : std::malloc(n);
}
void* Reallocate(const void*, void* p, std::size_t n) {
  return FailingAllocations::Refuse() ? nullptr : std::realloc(p, n);
}
void Release(const void*, void* p) { std::free(p); }

bool Hook() {
  UErrorCode ec = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, Allocate, Reallocate, Release, &ec);
  return U_SUCCESS(ec);
}
const bool hooked = Hook();

int Trial(long k, bool lasting) {
  platform::http::Request req;
  req.method = "GET";
  req.path = "/api/vod";
  req.header.Set("Accept-Language", "zh-CN, en;q=0.5");
  FailingAllocations::Arm(k, lasting);
  try {
    (void)MatchPreferredLanguage(req);
  } catch (const std::bad_alloc&) {
  }
  if (!FailingAllocations::Disarm()) return FailingAllocations::kNotReached;
  // The same list again, as the next request of the connection would send it.
  return MatchPreferredLanguage(req) == "zh-Hans" ? FailingAllocations::kRecovered
                                                  : FailingAllocations::kStillBroken;
}

TEST(LanguageShortageTest, AFailedAllocationFailsOnlyThatMatch) {
  ASSERT_TRUE(hooked) << "ICU allocated before its hooks could be installed";
  const platform::Status prepared = PrepareLibraries();
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(FailingAllocations::RunTrials(Trial), "");
}

}  // namespace
}  // namespace vorn::internal
