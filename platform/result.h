#ifndef PLATFORM_RESULT_H_
#define PLATFORM_RESULT_H_

// The one form in which fallible platform calls report: a value, or the error text that says
// why there is none (with the errno, where a system call failed). Texts follow the Go-style spelling every error of the service uses:
// lower case, "<op> <path>: <reason>" for file operations (see ErrnoText and PathErrorText in path.h).
// Exceptions stay for programming mistakes; std::error_code only where Beast hands one over.
//
// A plain value type; not thread-safe.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// A failure on its way into a Result of any value type: `return platform::Fail(text);`, or
// `Fail(text, errno)` from a failed system call, so a caller can tell what kind of failure it
// was (see IsOutOfSpace in errno_text.h) without reading the text.
struct Failure {
  std::string error;
  int sys_errno = 0;  // the errno of the system call that failed; 0 when none did
};
inline Failure Fail(std::string error, int sys_errno = 0) {
  return Failure{std::move(error), sys_errno};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit success
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // "" on success.
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(v_).error;
  }
  // The errno of the failed system call; 0 on success and for failures of no system call.
  int sys_errno() const { return ok() ? 0 : std::get<1>(v_).sys_errno; }
  // The value; calling these on a failure is a programming error.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Failure> v_;
};

// A call with no value: success or an error text.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f)
      : error_(std::move(f.error)), sys_errno_(f.sys_errno), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  int sys_errno() const { return sys_errno_; }

 private:
  std::string error_;
  int sys_errno_ = 0;
  bool failed_ = false;
};
using Status = Result<void>;

}  // namespace platform

#endif  // PLATFORM_RESULT_H_
