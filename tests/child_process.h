#ifndef TESTS_CHILD_PROCESS_H_
#define TESTS_CHILD_PROCESS_H_

// A child process started by a test, with its standard output and standard error captured in
// files, so a test can read them while the child runs and after it ends. The child's standard
// input is the null device. The destructor kills (SIGKILL) and reaps the child if it is still
// running. Children of the child (a station's forwarder and encoder) are expected to end with
// it: Stop and the destructor wait for them, and kill those still there after a grace, so no
// test leaves a process behind. Nothing else is ever signalled.
//
// Not thread-safe: one test thread owns a ChildProcess.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace revevaz_test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH when it holds no "/"
    std::string cwd;                // "" keeps the test's working directory
    std::string stdout_path;        // where standard output goes (created or truncated)
    std::string stderr_path;        // where standard error goes (created or truncated)
    std::vector<std::string> env;   // "NAME=value" entries added to (or replacing those of)
                                    // the test's own environment
  };

  // Starts the child; on failure to fork, the object is not running and error() says why.
  // A failed exec makes the child end with status 127.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  // The exit status (128 + signal number after a signal) once the child has ended, or nullopt
  // when it is still running after `limit`.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);

  // Sends SIGTERM (then SIGKILL if it has not ended within `grace`) and returns the status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // Sends sig to the child while it has not been reaped.
  void Signal(int sig);
  pid_t pid() const { return pid_; }

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::optional<int> Reap(bool block);
  // Takes note of the child's current children, to see them end after it.
  void NoteGrandchildren();
  void AwaitGrandchildren();

  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string error_;
  std::vector<std::pair<pid_t, unsigned long long>> grandchildren_;  // id and start time
};

// The running (not zombie) children of a process: id and start time (clock ticks since boot).
std::vector<std::pair<pid_t, unsigned long long>> ChildrenOf(pid_t parent);

// The whole text of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace revevaz_test

#endif  // TESTS_CHILD_PROCESS_H_
