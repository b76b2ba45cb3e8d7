/*
 * Builds signal sets from lists of numbers: BlockSignals adds them to the calling thread's mask,
 * and WaitSignal takes one pending signal with sigwait, retrying until it succeeds.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace platform {
namespace {

sigset_t SetOf(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  return set;
}

}  // namespace

void BlockSignals(std::initializer_list<int> sigs) {
  const sigset_t set = SetOf(sigs);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitSignal(std::initializer_list<int> sigs) {
  const sigset_t set = SetOf(sigs);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace platform
