#ifndef TRISK_TRISK_H_
#define TRISK_TRISK_H_

// Raise-and-trap error handling. Code that finds a failure raises it (Assert, Ensure, Raise);
// an operation that must not let a failure escape runs its body inside Catch, which turns the
// raised value into an Error, hands it to the operation and reports it through the log writer.
//
// A raise is a C++ throw of one internal exception type carrying the raised value and the
// return addresses captured at the throw (the stack is unwound before a catch runs). The
// report of a trap lists those frames, symbolised only when a report is written.

#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"
#include "platform/io.h"

namespace trisk {

// An error value: a cheap copyable handle to an immutable text. A default-constructed
// (or nullptr) Error is "none". Copies compare equal; two errors made separately with the
// same text do not, so a fixed error made once is recognisable by identity.
class Error {
 public:
  Error() noexcept = default;
  Error(std::nullptr_t) noexcept {}
  static Error New(std::string text);

  explicit operator bool() const noexcept;  // true when this is an error, not none
  const std::string& Text() const;          // "" for none
  friend bool operator==(const Error& a, const Error& b) noexcept;
};

// A new error whose text is the printf-style format filled with the arguments.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args);

// Raises a value: an Error, a text (becomes an error with that text), or any other value
// (becomes an error with its %v rendering).
template <class T>
[[noreturn]] void Raise(const T& value);

template <class T, class... Mesg>
void Assert(const T& arg, const Mesg&... mesg);

template <class... T>
class Vals;  // the results of a call without its last, checked result
template <class... T>
auto Ensure(const T&... values);  // returns Vals of all but the last value

// Catch(op), Catch(err, op), Catch(handler, op): run op and trap what it raises.
//   err:     Error&; a trapped failure is stored there, none leaves it as it is.
//   handler: callable Error(Error), called exactly once, with none after a normal return.
// The remaining error is reported at the trace level; op's caller always continues normally.
template <class Op>
void Catch(Op&& op);
template <class H, class Op>
void Catch(H&& handler_or_err, Op&& op);

// Call-trace entries "(file:line) function" of the caller's caller outward, trisk's own
// frames and the runtime's left out.
std::vector<std::string> Trace();

template <class... Args>
void Log(std::string_view format, const Args&... args);

// nullptr: reports off (level 0). Stdout()/Stderr(): the console level (1). Anything else:
// level 2. Call once at start-up, before other threads run; w must outlive its use.
void SetLogWriter(platform::Writer* w);

template <class... E>
Error FirstError(const E&... errs);

}  // namespace trisk

#endif  // TRISK_TRISK_H_
