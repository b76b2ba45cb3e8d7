#ifndef TESTS_CHILD_PROCESS_H_
#define TESTS_CHILD_PROCESS_H_

// A child process started by a test, with its standard output and standard error captured in
// files, so a test can read them while the child runs and after it ends. The child's standard
// input is the null device. The destructor kills (SIGKILL) and reaps the child if it is still
// running; nothing else is ever signalled.
//
// Not thread-safe: one test thread owns a ChildProcess.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace revevaz_test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH when it holds no "/"
    std::string cwd;                // "" keeps the test's working directory
    std::string stdout_path;        // where standard output goes (created or truncated)
    std::string stderr_path;        // where standard error goes (created or truncated)
  };

  // Starts the child; on failure to fork, the object is not running and error() says why.
  // A failed exec makes the child end with status 127.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // The exit status (128 + signal number after a signal) once the child has ended, or nullopt
  // when it is still running after `limit`.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);

  // Sends SIGTERM (then SIGKILL if it has not ended within `grace`) and returns the status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::optional<int> Reap(bool block);

  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string error_;
};

// The whole text of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace revevaz_test

#endif  // TESTS_CHILD_PROCESS_H_
