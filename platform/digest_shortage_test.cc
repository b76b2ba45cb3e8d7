// What a shortage leaves of MD5 once it is over. OpenSSL's allocations go through hooks that
// can fail them; they must be installed before OpenSSL allocates anything, so this binary holds
// no other test, and each trial runs in a child of a process in which OpenSSL has done only what
// the station does at start-up.

#include <openssl/crypto.h>

#include <cstdlib>
#include <new>

#include "gtest/gtest.h"
#include "platform/digest.h"
#include "platform/strconv.h"
#include "platform/testing/failing_allocations.h"

namespace platform {
namespace {

using testing::FailingAllocations;

void* Allocate(std::size_t n, const char*, int) {
  return FailingAllocations::Refuse() ? nullptr : std::malloc(n);
}
void* Reallocate(void* p, std::size_t n, const char*, int) {
  return FailingAllocations::Refuse() ? nullptr : std::realloc(p, n);
}
void Release(void* p, const char*, int) { std::free(p); }

const bool hooked = CRYPTO_set_mem_functions(Allocate, Reallocate, Release) == 1;

constexpr char kAbc[] = "900150983cd24fb0d6963f7d28e17f72";

int Trial(long k, bool lasting) {
  FailingAllocations::Arm(k, lasting);
  try {
    (void)Md5::Of("abc");
  } catch (const std::bad_alloc&) {
  } catch (...) {
    return FailingAllocations::kWrongFailure;
  }
  if (!FailingAllocations::Disarm()) return FailingAllocations::kNotReached;
  try {
    return EncodeHex(Md5::Of("abc")) == kAbc ? FailingAllocations::kRecovered
                                              : FailingAllocations::kStillBroken;
  } catch (...) {
    return FailingAllocations::kStillBroken;
  }
}

TEST(Md5ShortageTest, AFailedAllocationFailsOnlyThatDigest) {
  ASSERT_TRUE(hooked) << "OpenSSL allocated before its hooks could be installed";
  const Status prepared = PrepareDigests();
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(FailingAllocations::RunTrials(Trial), "");
}

}  // namespace
}  // namespace platform
