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

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGKILL:
      return "killed";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace platform
