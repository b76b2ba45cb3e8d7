#ifndef PLATFORM_STACKTRACE_H_
#define PLATFORM_STACKTRACE_H_

// The running program's own call stack: capture return addresses cheaply (at a raise), and
// turn them into frames with source file, line and function when a report is written.
// Functions expanded inline count as frames of their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

// One frame of a call stack.
struct Frame {
  std::string file;      // the source path as the build recorded it; "?" when unknown in
                         // the program itself; empty for a system library (the C and C++
                         // runtimes), whose frames are not symbolised
  int line = 0;          // 0 when unknown
  std::string function;  // qualified name without return type and parameters, e.g.
                         // "trisk::Assert<bool>", "Foo::Bar()::{lambda()#1}::operator()";
                         // empty when unknown
};

// Return addresses of the frames active when it was captured, innermost first. A value
// type; capturing allocates once and does not symbolise.
class StackTrace {
 public:
  StackTrace() = default;

  // Captures the caller's stack: the first address lies in the function that called
  // Capture, unless `skip` more frames are skipped. At most kMaxFrames are kept; none when
  // there is no memory for them.
  [[gnu::noinline]] static StackTrace Capture(int skip = 0) noexcept;

  static constexpr int kMaxFrames = 128;

  std::span<const std::uintptr_t> pcs() const { return pcs_; }
  bool empty() const { return pcs_.empty(); }

 private:
  std::vector<std::uintptr_t> pcs_;
};

// How many return addresses Symbolize keeps symbolised at most, and how long after the last
// unseen one it keeps the program's debug information open.
inline constexpr std::size_t kSymbolizeCacheAddresses = 1024;
inline constexpr std::chrono::seconds kSymbolizeQuietPeriod{2};

// Symbolises every address: the functions expanded inline there first, then the function
// they were expanded into, each named by its qualified name ("ns::Class::Method",
// "ns::F::{lambda}::operator()"). The frames of an address are kept once found (at most
// kSymbolizeCacheAddresses addresses, in memory of fixed size), so a trace whose addresses
// were all seen before costs microseconds and reads no debug information. Otherwise the
// program's debug information is read; it stays open while further unseen addresses come and
// is released, its memory handed back to the system, kSymbolizeQuietPeriod after the last one
// (by the reaper, or else by the next call), so an idle process keeps no tables of it. Starts
// no thread. Never throws: what cannot be read (no memory, no debug information) is left out
// or left unnamed. Thread-safe; calls are serialised.
std::vector<Frame> Symbolize(const StackTrace& trace);

// Starts the thread that releases the debug information once it has been idle for
// kSymbolizeQuietPeriod. A program that reports while it idles calls this once at start-up;
// later calls do nothing. Fails with the system's reason when no thread can be made.
Status StartSymbolizeReaper();

// Whether a frame belongs to the C and C++ runtime: libc start-up, libstdc++/libgcc and
// sanitizer internals, "std::" and "__gnu_cxx::" functions, the unwinder and the exception
// machinery, frames of system libraries without debug information, and frames without a
// function name.
bool IsRuntimeFrame(const Frame& frame);

// The frames a report lists: runtime frames and frames whose function name begins with one
// of drop_prefixes (e.g. "trisk::") left out, and nothing kept past "main".
std::vector<Frame> FilterFrames(std::vector<Frame> frames,
                                std::span<const std::string_view> drop_prefixes);

// "(file:line) function", the form of a call-trace entry.
std::string FrameEntry(const Frame& frame);

// Strips the return type, parameter lists and trailing qualifiers from a demangled
// function name: "void ns::F<int>(int) const" -> "ns::F<int>". Exposed for tests.
std::string ShortFunctionName(std::string_view demangled);

}  // namespace platform

#endif  // PLATFORM_STACKTRACE_H_
