#ifndef TESTS_CHILD_PROCESS_H_
#define TESTS_CHILD_PROCESS_H_

// A child process started by a test, with its standard output and standard error captured in
// files, so a test can read them while the child runs and after it ends. The child's standard
// input is the null device. The destructor kills (SIGKILL) and reaps the child if it is still
// running. Children of the child (a station's forwarder and encoder) are expected to end with
// it: Stop and the destructor wait for them, and kill those still there after a grace, so no
// test leaves a process behind. Nothing else is ever signalled.
//
// Threads: the test's thread owns a ChildProcess; one waiter thread per started child waits
// for its end (platform::Process signals and waits safely from two threads).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace revevaz_test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;   // argv[0] is looked up in PATH when it holds no "/"
    std::string cwd;                 // "" keeps the test's working directory
    std::string stdout_path;         // where standard output goes (created or truncated)
    std::string stderr_path;         // where standard error goes (created or truncated)
    std::vector<std::string> env;    // "NAME=value" entries added to (or replacing those of)
                                     // the test's own environment
    std::vector<std::string> unset;  // names taken out of the test's environment
    int open_files = 0;              // when above 0, the child's soft and hard limit of open
                                     // files (RLIMIT_NOFILE), set before it runs
  };

  // Starts the child; when it cannot start (a missing program included), the object is not
  // running and error() says why.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return waiter_.joinable(); }
  const std::string& error() const { return error_; }

  // The exit status (128 + signal number after a signal) once the child has ended, or nullopt
  // when it is still running after `limit` (at once when it never started).
  std::optional<int> WaitFor(std::chrono::milliseconds limit);

  // Sends SIGTERM (then SIGKILL if it has not ended within `grace`) and returns the status;
  // -1 when it never started.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // Sends sig to the child while it has not been reaped.
  void Signal(int sig);
  pid_t pid() const { return process_.pid(); }

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  // Takes note of the child's current children, to see them end after it.
  void NoteGrandchildren();
  void AwaitGrandchildren();

  Options options_;
  platform::Process process_;
  std::string error_;
  std::mutex mu_;  // guards status_
  std::condition_variable ended_;
  std::optional<int> status_;
  std::thread waiter_;  // waits for the child; joined by the destructor
  // The child's children seen while it ran (pid and start time); the test's thread only.
  std::vector<std::pair<pid_t, unsigned long long>> grandchildren_;
};

// The live (not zombie) children of parent, each with its start time.
std::vector<std::pair<pid_t, unsigned long long>> ChildrenOf(pid_t parent);

// The whole text of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A size field of a running process's /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when
// the process or the field is not there.
long long StatusKiB(pid_t pid, std::string_view field);

}  // namespace revevaz_test

#endif  // TESTS_CHILD_PROCESS_H_
