#ifndef PLATFORM_RESULT_H_
#define PLATFORM_RESULT_H_

// The one form in which fallible platform calls report: a value, or the error text that says
// why there is none. Texts follow the Go-style spelling every error of the service uses:
// lower case, "<op> <path>: <reason>" for file operations (see ErrnoText and PathErrorText in
// path.h). A failure of a system call may also carry its errno, for a caller whose next step
// depends on the kind of failure (a full disk is retried later, a bad input is not); the text stays
// what is shown. Exceptions stay for programming mistakes; std::error_code only where Beast hands
// one over.
//
// A plain value type; not thread-safe.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// A failure on its way into a Result of any value type: `return platform::Fail(text);`.
// errnum is the errno of the failed system call behind the text, 0 when there is none.
struct Failure {
  std::string error;
  int errnum = 0;
};
inline Failure Fail(std::string error, int errnum = 0) { return Failure{std::move(error), errnum}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit success
  Result(Failure f)                                                  // NOLINT: implicit failure
      : v_(std::in_place_index<1>, std::move(f.error)), errnum_(f.errnum) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // "" on success.
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(v_);
  }
  // The errno behind the failure; 0 on success or when the failure came from no system call.
  int errnum() const { return errnum_; }
  // The value; calling these on a failure is a programming error.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, std::string> v_;
  int errnum_ = 0;
};

// A call with no value: success or an error text.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : error_(std::move(f.error)), errnum_(f.errnum), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  int errnum() const { return errnum_; }

 private:
  std::string error_;
  int errnum_ = 0;
  bool failed_ = false;
};
using Status = Result<void>;

}  // namespace platform

#endif  // PLATFORM_RESULT_H_
