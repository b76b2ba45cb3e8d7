#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

// Child processes: started through the search path with the station's own environment and
// working directory, each standard stream on the null device, a pipe, a given descriptor or a
// byte sink; waited for with Go-style result texts; signalled through a pidfd so that a
// signal never reaches a process id that has been reaped and perhaps reused.
//
// Thread-safety: Signal and Wait may run on different threads at the same time (the
// shutdown worker signals while a watcher waits); Wait itself is called by one thread.
// Process is move-only; its destructor neither waits nor signals: a child that is still
// running when its Process is destroyed is left running (and reaped by nobody), so owners
// wait before they let go. The destructor stops the copying threads of byte sinks (the rest
// of the child's output is lost) and closes the pipe ends the Process still holds.
//
// Wait reports the end of the child itself, whatever becomes of its output: a process the
// child left behind may hold the child's standard streams open for as long as it likes. So
// the output copied into byte sinks is followed for at most kOutputGrace after the child's
// end; then Wait closes the station's side of every stream and returns.
//
// Every descriptor of the station is close-on-exec, and the child closes every descriptor
// above 2 before it runs, so it holds exactly the three standard streams it was given. The
// child starts with no signal blocked and SIGPIPE at its default action, whatever the
// station's threads block or ignore.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/io.h"
#include "platform/result.h"

namespace platform {

// Where one standard stream of a child goes.
struct Stream {
  enum class Kind { kNull, kPipe, kFd, kSink, kInherit };
  Kind kind = Kind::kNull;
  int fd = -1;             // kFd: duplicated into the child; still owned by the caller
  Writer* sink = nullptr;  // kSink: a copying thread writes the child's output into it;
                           // Wait returns after it has copied everything up to the end of
                           // the output or up to the end of the grace (see Wait)
  static Stream Null() { return {}; }
  static Stream Piped() { return {Kind::kPipe}; }
  static Stream Descriptor(int fd) { return {Kind::kFd, fd}; }
  static Stream Into(Writer* w) { return {Kind::kSink, -1, w}; }
  static Stream Inherit() { return {Kind::kInherit}; }
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it holds no "/"; the
                                  // child sees argv[0] as given
  Stream in, out, err;            // default: the null device; out and err into the same
                                  // sink share one pipe, so their order is kept
  std::string dir;                // the child's working directory; "" keeps the station's
};

class Process {
 public:
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // Starts the child. Fails with Go's texts: `exec: "python3": executable file not found in
  // $PATH` when argv[0] cannot be found, "fork/exec <path>: <reason>" when it cannot run
  // (the exec itself failing included: it is never reported as an exit status), "exec: no
  // command" for an empty argv.
  static Result<Process> Start(const ProcessOptions& options);

  pid_t pid() const;
  // The station's end of a piped stream; invalid for other kinds. The caller may move it out
  // (then Wait does not close it). A thread that reads or writes an end the Process still
  // holds must be done with it, or have moved it out, before Wait closes it: a descriptor
  // number closed under a reader may be handed to another file at once.
  Fd& stdin_pipe();
  Fd& stdout_pipe();
  Fd& stderr_pipe();

  // How long after the child's end its output still goes into byte sinks: what the child
  // wrote before it ended, and what a process it left behind writes meanwhile.
  static constexpr std::chrono::milliseconds kOutputGrace{1000};

  // Waits for the child to end, closes the station's pipe ends and joins the copying threads.
  // The copying threads stop at the end of the output, or kOutputGrace after the child's end
  // when a process the child left behind still holds the output open: the rest of that is
  // lost, and Wait reports the child's end all the same.
  // Success for exit status 0; otherwise "exit status <n>" or "signal: <name>" with Go's
  // signal names ("signal: killed", "signal: terminated", "signal: interrupt"), a core dump
  // adding " (core dumped)". A sink that took fewer bytes than offered makes a clean exit
  // "short write". Called once; a second call fails with "exec: Wait was already called",
  // one on a Process that was never started with "exec: not started".
  Status Wait();

  // How the child ended, once Wait has returned: its exit status, or -1 when a signal ended
  // it (or it has not been waited for); the signal that ended it, or 0.
  int exit_code() const;
  int exit_signal() const;

  // Sends sig to the child unless it has already been reaped: then it fails with
  // "os: process already finished" and nothing is sent. Other failures are the system's
  // reason ("operation not permitted"); "os: process not initialized" when never started.
  Status Signal(int sig);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Go's name of a signal, as its reports write it: "killed", "terminated", "interrupt",
// "hangup"; "signal <n>" for a number without a name.
std::string SignalName(int sig);

}  // namespace platform

#endif  // PLATFORM_PROCESS_H_
