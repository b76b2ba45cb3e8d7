#ifndef PLATFORM_TESTING_FAILING_ALLOCATIONS_H_
#define PLATFORM_TESTING_FAILING_ALLOCATIONS_H_

// Trials of a library under a shortage, for a test binary that routes the library's
// allocations through hooks asking Refuse(). Each trial runs in a child process, so that the
// library's once-made state is fresh in every one: the k-th allocation after arming fails (with
// `lasting`, every later one too), then memory is back and the trial tells whether the library
// works again.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

namespace platform::testing {

class FailingAllocations {
 public:
  // What a trial reports through its exit status.
  enum Outcome { kRecovered = 0, kNotReached = 1, kStillBroken = 2, kWrongFailure = 3 };

  static void Arm(long k, bool lasting) {
    seen_ = 0;
    lasting_ = lasting;
    fail_at_ = k;
  }
  // Ends the shortage; whether the armed allocation was reached.
  static bool Disarm() {
    const long k = fail_at_.exchange(0);
    return seen_ >= k;
  }
  // Asked by the hooks before each allocation.
  static bool Refuse() {
    const long at = fail_at_.load();
    if (at == 0) return false;
    const long n = ++seen_;
    return n == at || (lasting_.load() && n > at);
  }

  // The usual trial: `work`, which gives a text, runs while the shortage lasts, where a
  // failure it lets out ends only that run, and again once memory is back, when it must give
  // `want`.
  template <class Work>
  static int RunAgain(long k, bool lasting, Work work, const std::string& want) {
    Arm(k, lasting);
    try {
      (void)work();
    } catch (const std::bad_alloc&) {
    }
    if (!Disarm()) return kNotReached;
    return work() == want ? kRecovered : kStillBroken;
  }

  // Runs trial(k, lasting) in children for k = 1, 2, ... and both kinds of shortage, until the
  // k-th allocation is not reached. "" when every trial recovered; otherwise what went wrong
  // first. A trial that reached no allocation at all is an error too: it tested nothing.
  // Tells on standard output how many allocations the single failures went through.
  template <class Trial>
  static std::string RunTrials(Trial trial) {
    for (const bool lasting : {false, true}) {
      const std::string kind = lasting ? " and every later one" : "";
      long k = 1;
      for (; k < kMaxTrials; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(trial(k, lasting));
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "cannot run a trial";
        const std::string which = "allocation " + std::to_string(k) + kind + " failed: ";
        if (!WIFEXITED(status)) return which + "died of signal " + std::to_string(WTERMSIG(status));
        if (WEXITSTATUS(status) == kNotReached) break;
        if (WEXITSTATUS(status) == kStillBroken) return which + "still broken afterwards";
        if (WEXITSTATUS(status) != kRecovered) return which + "not reported as a shortage";
      }
      if (!lasting) std::printf("allocations swept: %ld\n", k - 1);
      if (k == 1) return "the work allocated nothing that could be failed";
    }
    return "";
  }

 private:
  static constexpr long kMaxTrials = 100000;  // stops a runaway loop only
  static inline std::atomic<long> fail_at_{0};
  static inline std::atomic<long> seen_{0};
  static inline std::atomic<bool> lasting_{false};
};

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_FAILING_ALLOCATIONS_H_
