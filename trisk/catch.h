#ifndef TRISK_CATCH_H_
#define TRISK_CATCH_H_

// Catch: the trap at an operation's boundary. Included by trisk/trisk.h; include that
// instead.

#include <cxxabi.h>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace trisk {

class Error;
int TraceLevel();

namespace internal {

// Writes the report of a trapped error at the current trace level: its text, and at level
// 2 one "- " line per entry of the frames (trisk's own and the runtime's left out). Never
// throws: a report that cannot be made whole is made as far as it can be, or not at all.
void Report(const Error& error, const platform::StackTrace& frames) noexcept;

// The errors for what was thrown without trisk: an exception (its what() text; a
// std::bad_alloc also carries ENOMEM), a thrown text, or a value of another type. None of them
// throws: when the error itself cannot be had for lack of memory, it is NoMemoryError().
Error ForeignError(const std::exception& e) noexcept;
Error TextError(const char* text) noexcept;
Error UnknownError() noexcept;

// The error of an allocation that failed: the text "std::bad_alloc" and ENOMEM, made once when
// the process starts, so that a trap holds a failure even when no memory is left to describe
// it.
const Error& NoMemoryError() noexcept;

template <class H>
inline constexpr bool kIsErrorVariable =
    std::is_lvalue_reference_v<H>&& std::is_same_v<std::remove_reference_t<H>, Error>;
template <class H>
inline constexpr bool kIsHandler = !std::is_same_v<std::remove_cvref_t<H>, std::nullptr_t> &&
                                   std::is_invocable_r_v<Error, H, Error>;
// A handler that also takes the frames of the raise, for reports of its own.
template <class H>
inline constexpr bool kIsTracedHandler =
    !std::is_same_v<std::remove_cvref_t<H>, std::nullptr_t> &&
    std::is_invocable_r_v<Error, H, Error, const platform::StackTrace&>;

// Runs op; returns what it raised as an error (none after a normal return) and the frames of
// the raise, or of this trap for exceptions thrown without trisk. Nothing but thread
// cancellation leaves it: taking a failure needs no memory (the frames of a raise are moved,
// and the errors made here fall back to one made in advance).
template <class Op>
Error RunTrapped(Op&& op, platform::StackTrace& frames) {
  try {
    std::forward<Op>(op)();
    return Error();
  } catch (Raised& r) {
    frames = r.TakeTrace();
    return r.error();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const std::exception& e) {
    frames = platform::StackTrace::Capture();
    return ForeignError(e);
  } catch (const std::string& s) {
    frames = platform::StackTrace::Capture();
    return TextError(s.c_str());
  } catch (const char* s) {
    frames = platform::StackTrace::Capture();
    return TextError(s != nullptr ? s : "");
  } catch (...) {
    frames = platform::StackTrace::Capture();
    return UnknownError();
  }
}

}  // namespace internal

// Runs op and traps what it raises; the trapped error is reported at the trace level and
// goes no further. Returns normally in every case, also when memory runs out on the way (the
// report is then a fixed text, or dropped): the outermost trap of a worker has this form.
template <class Op>
void Catch(Op&& op) {
  platform::StackTrace frames;
  const Error err = internal::RunTrapped(std::forward<Op>(op), frames);
  if (err) internal::Report(err, frames);
}

// A task's body made into one that nothing leaves: whatever fn throws is trapped and reported
// as by Catch(op), so that this can be a worker's last trap. Its own frames are trisk's and are
// not listed, so the reports of the task read as they would without it.
template <class F>
auto Trapped(F fn) {
  return [fn = std::move(fn)]<class... A>(A&&... args) mutable {
    Catch([&] { fn(std::forward<A>(args)...); });
  };
}

// Catch(err, op): runs op; a trapped failure is stored in err (Error&); after a normal return
// err is left as op set it. The error in err afterwards is reported.
// Catch(handler, op): runs op, then calls handler (Error(Error)) exactly once with what was
// raised, none after a normal return; its result is reported. A raise inside the handler
// leaves the trap and nothing is reported. A handler Error(Error, const platform::StackTrace&)
// also receives the frames captured at the raise (empty after a normal return), so a report
// of its own names the code that raised rather than the handler.
// Catch(nullptr, op) is Catch(op). Any other first argument runs op, drops what it raised and
// raises "trisk.Catch(): invalid arg type <%T>".
template <class H, class Op>
void Catch(H&& h, Op&& op) {
  platform::StackTrace frames;
  Error err = internal::RunTrapped(std::forward<Op>(op), frames);
  if constexpr (std::is_same_v<std::remove_cvref_t<H>, std::nullptr_t>) {
    // no hand-over
  } else if constexpr (internal::kIsErrorVariable<H>) {
    if (err) {
      h = err;
    } else {
      err = h;  // an error the operation returned itself is reported as well
    }
  } else if constexpr (internal::kIsHandler<H>) {
    err = std::forward<H>(h)(std::move(err));
  } else if constexpr (internal::kIsTracedHandler<H>) {
    err = std::forward<H>(h)(std::move(err), std::as_const(frames));
  } else {
    internal::Throw(Errorf("trisk.Catch(): invalid arg type <%s>",
                           platform::TypeName<std::remove_reference_t<H>>()));
  }
  // An error that nobody raised (set by the operation or made by the handler) is reported with
  // the frames active at the trap; they are walked only when a report will list them.
  if (err && frames.empty() && TraceLevel() > 1) frames = platform::StackTrace::Capture();
  if (err) internal::Report(err, frames);
}

}  // namespace trisk

#endif  // TRISK_CATCH_H_
