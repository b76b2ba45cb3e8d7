#ifndef TRISK_TRISK_H_
#define TRISK_TRISK_H_

// Raise-and-trap error handling. Code that finds a failure raises it (Assert, Ensure, Raise);
// an operation that must not let a failure escape runs its body inside Catch, which turns the
// raised value into an Error, hands it to the operation and reports it through the log writer.
//
// A raise is a C++ throw of one exception type, Raised, carrying the raised value as an Error
// and the return addresses captured at the throw (the stack is unwound before a catch runs,
// so the frames must be taken there). The report of a trap lists those frames, symbolised
// only when a report is written.
//
// Process-wide state (the log writer and the trace level) is set by SetLogWriter once at
// start-up and only read afterwards; everything else keeps no state and is thread-safe.

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/format.h"
#include "platform/io.h"
#include "platform/result.h"
#include "platform/stacktrace.h"

namespace trisk {

// An error value: a cheap copyable handle to an immutable text, and the errno of the system
// call behind it when it came from one (ENOMEM for a failed allocation a trap took). A
// default-constructed (or nullptr) Error is "none". Copies compare equal; two errors made
// separately with the same text do not, so a fixed error made once is recognisable by identity.
// Thread-safe.
class Error {
 public:
  Error() noexcept = default;
  Error(std::nullptr_t) noexcept {}  // NOLINT: none converts implicitly, as in `return nullptr`
  static Error New(std::string text, int errnum = 0);

  explicit operator bool() const noexcept { return value_ != nullptr; }
  const std::string& Text() const;  // "" for none
  // The errno of the failed system call the error reports; 0 when none is known.
  int Errnum() const noexcept { return value_ != nullptr ? value_->errnum : 0; }
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.value_ == b.value_; }

 private:
  struct Value {
    std::string text;
    int errnum;
  };
  std::shared_ptr<const Value> value_;
};

// What a raise throws: the raised value as an Error (never none) and the frames active at the
// throw. Traps other than Catch (a request trap, the start-up trap) catch it by this type.
class Raised : public std::exception {
 public:
  Raised(Error error, platform::StackTrace trace) noexcept
      : error_(std::move(error)), trace_(std::move(trace)) {}

  const Error& error() const noexcept { return error_; }
  const platform::StackTrace& trace() const noexcept { return trace_; }
  // Moves the frames out, for the trap that ends this raise: a copy could need memory that is
  // not there.
  platform::StackTrace TakeTrace() noexcept { return std::move(trace_); }
  const char* what() const noexcept override { return error_.Text().c_str(); }

 private:
  Error error_;
  platform::StackTrace trace_;
};

// The call-trace entries "(file:line) function" of captured frames, innermost first, with
// trisk's own frames and the runtime's left out and nothing past main. Never throws: the
// entries that could be read, which may be none.
std::vector<std::string> TraceEntries(const platform::StackTrace& trace);

// A new error whose text is the printf-style format filled with the arguments.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error::New(platform::Sprintf(format, args...));
}

namespace internal {

[[noreturn]] void Throw(Error error);  // captures the frames and throws Raised

template <class T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> ||
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;

// The message of Assert: one text as it stands, or a format with its arguments.
template <class First, class... Rest>
std::string MessageText(const First& first, const Rest&... rest) {
  static_assert(kIsText<First>, "the first message argument of trisk::Assert must be a text");
  if constexpr (sizeof...(Rest) == 0) {
    return std::string(std::string_view(first));
  } else {
    return platform::Sprintf(std::string_view(first), rest...);
  }
}

}  // namespace internal

// Raises a value: an Error (a none error raises "trisk: raise of a none error"), a text
// (becomes an error with that text), or any other value (an error with its %v rendering).
template <class T>
[[noreturn]] void Raise(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    internal::Throw(value ? value : Error::New("trisk: raise of a none error"));
  } else if constexpr (internal::kIsText<U>) {
    internal::Throw(Error::New(std::string(std::string_view(value))));
  } else {
    internal::Throw(Error::New(platform::Sprintf("%v", value)));
  }
}

// Returns when arg is nullptr, true or a none Error. A false flag raises the message (no
// message: "assertion failed"; one text: that text as it stands; a format and arguments: the
// formatted text). An error raises a new error with the message when the message is not
// empty, otherwise the error itself. Any other argument raises
// "trisk:assert(): expect <error> or <bool>, got <%T>".
template <class T, class... Mesg>
void Assert(const T& arg, const Mesg&... mesg) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return;
  } else if constexpr (std::is_same_v<U, bool>) {
    if (arg) return;
    if constexpr (sizeof...(Mesg) == 0) {
      internal::Throw(Error::New("assertion failed"));
    } else {
      internal::Throw(Error::New(internal::MessageText(mesg...)));
    }
  } else if constexpr (std::is_same_v<U, Error>) {
    if (!arg) return;
    if constexpr (sizeof...(Mesg) > 0) {
      std::string text = internal::MessageText(mesg...);
      if (!text.empty()) internal::Throw(Error::New(std::move(text)));
    }
    internal::Throw(arg);
  } else {
    internal::Throw(
        Errorf("trisk:assert(): expect <error> or <bool>, got <%s>", platform::TypeName<U>()));
  }
}

// The bridge from the platform's results into raises: the value of a successful result; a
// failed one raises an error with the result's text and errno.
template <class T>
T Check(platform::Result<T> result) {
  if (!result.ok()) internal::Throw(Error::New(result.error(), result.errnum()));
  return std::move(result).value();
}
inline void Check(const platform::Status& status) {
  if (!status.ok()) internal::Throw(Error::New(status.error(), status.errnum()));
}

}  // namespace trisk

#include "trisk/catch.h"  // IWYU pragma: export
#include "trisk/vals.h"   // IWYU pragma: export

namespace trisk {

// Call-trace entries "(file:line) function" of the frames active now, beginning with the
// caller of Trace's caller, outward; trisk's own frames and the runtime's left out. Never
// throws, as TraceEntries.
std::vector<std::string> Trace();

namespace internal {
// Appends a line end when missing and writes the text to the log writer in one write;
// nothing without a log writer. Failures of the write are ignored.
void WriteLog(std::string text);
}  // namespace internal

// Formats printf-style and writes one report to the log writer (a line end added when
// missing). Nothing when there is no log writer.
template <class... Args>
void Log(std::string_view format, const Args&... args) {
  internal::WriteLog(platform::Sprintf(format, args...));
}

// nullptr: reports off (level 0). Stdout()/Stderr(): the console level (1). Anything else:
// level 2. Call once at start-up, before other threads run; w must outlive its use and must
// keep each Write whole when called from several threads.
void SetLogWriter(platform::Writer* w);

// The current trace level (0, 1 or 2).
int TraceLevel();

// The first error that is not none, or none.
template <class... E>
Error FirstError(const E&... errs) {
  Error first;
  ((first ? void() : void(first = Error(errs))), ...);
  return first;
}

}  // namespace trisk

#endif  // TRISK_TRISK_H_
