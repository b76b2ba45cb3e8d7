// What a shortage leaves of MD5 once it is over. OpenSSL's allocations are routed through
// hooks that can fail them; they must be installed before OpenSSL allocates anything, so this
// binary holds no other test and each trial runs in a child of a process in which OpenSSL has
// done only what the station does at start-up.

#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "gtest/gtest.h"
#include "platform/digest.h"
#include "platform/strconv.h"

namespace platform {
namespace {

// The allocation, counted from arming, that fails; 0: none fails. With `all`, every later one
// fails too, as in a shortage that lasts.
std::atomic<long> fail_at{0};
std::atomic<long> allocations{0};
std::atomic<bool> all{false};

bool Refuse() {
  const long at = fail_at.load();
  if (at == 0) return false;
  const long n = ++allocations;
  return n == at || (all.load() && n > at);
}

void* Allocate(std::size_t n, const char*, int) { return Refuse() ? nullptr : std::malloc(n); }
void* Reallocate(void* p, std::size_t n, const char*, int) {
  return Refuse() ? nullptr : std::realloc(p, n);
}
void Release(void* p, const char*, int) { std::free(p); }

const bool hooked = CRYPTO_set_mem_functions(Allocate, Reallocate, Release) == 1;

constexpr char kAbc[] = "900150983cd24fb0d6963f7d28e17f72";

enum Outcome { kRecovered = 0, kNotReached = 1, kStillBroken = 2, kOtherException = 3 };

// In a child: the k-th allocation of one digest fails (and, with `lasting`, all after it);
// then memory is back and a digest must be right.
Outcome Trial(long k, bool lasting) {
  allocations = 0;
  all = lasting;
  fail_at = k;
  try {
    (void)Md5::Of("abc");
  } catch (const std::bad_alloc&) {
  } catch (...) {
    return kOtherException;
  }
  fail_at = 0;
  if (allocations < k) return kNotReached;
  try {
    return EncodeHex(Md5::Of("abc")) == kAbc ? kRecovered : kStillBroken;
  } catch (...) {
    return kStillBroken;
  }
}

int RunInChild(long k, bool lasting) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(Trial(k, lasting));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Md5ShortageTest, AFailedAllocationFailsOnlyThatDigest) {
  ASSERT_TRUE(hooked) << "OpenSSL allocated before its hooks could be installed";
  const Status prepared = PrepareDigests();
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  for (const bool lasting : {false, true}) {
    // A digest makes a handful of allocations; the bound only stops a runaway loop.
    long k = 1;
    for (; k < 100000; ++k) {
      const int status = RunInChild(k, lasting);
      ASSERT_TRUE(WIFEXITED(status)) << "allocation " << k << (lasting ? " on" : "")
                                     << " failed: the child died of signal " << WTERMSIG(status);
      if (WEXITSTATUS(status) == kNotReached) break;
      ASSERT_EQ(WEXITSTATUS(status), kRecovered)
          << "allocation " << k << (lasting ? " on" : "") << " failed: outcome "
          << WEXITSTATUS(status);
    }
    EXPECT_GT(k, 1) << "a digest allocated nothing that could be failed";
  }
}

}  // namespace
}  // namespace platform
