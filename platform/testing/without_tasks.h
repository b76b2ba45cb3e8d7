#ifndef PLATFORM_TESTING_WITHOUT_TASKS_H_
#define PLATFORM_TESTING_WITHOUT_TASKS_H_

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace platform::testing {

// Runs `body` in a child process whose user may have no more tasks (RLIMIT_NPROC 1; root,
// whom the limit does not bind, first becomes a user of no other process) and returns its exit
// status, or -1 when the child could not be run or did not exit.
inline int WithoutTasks(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (geteuid() == 0) {
      const uid_t nobody_else = 62000 + static_cast<uid_t>(getpid() % 2000);
      if (setgroups(0, nullptr) != 0 || setresgid(nobody_else, nobody_else, nobody_else) != 0 ||
          setresuid(nobody_else, nobody_else, nobody_else) != 0) {
        _exit(100);
      }
    }
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(101);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_WITHOUT_TASKS_H_
