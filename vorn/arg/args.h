#ifndef VORN_ARG_ARGS_H_
#define VORN_ARG_ARGS_H_

// The argument set of one request: the converted values of the handler's declared parameters,
// the collected values that belong to no parameter (extras) and the request's printer.
// Sets come from a process-wide pool (Acquire) and go back to it cleared (Release), so their
// maps are reused rather than made anew for every request.
//
// An Args belongs to one request at a time; not thread-safe. The pool is thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/format.h"
#include "trisk/trisk.h"
#include "vorn/internal/any.h"
#include "vorn/internal/key.h"
#include "vorn/internal/printer.h"

namespace vorn::arg {

// The converted values of one argument, in order.
using arg = std::vector<internal::Any>;

class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // Clears the set (keeping its storage) and gives it back to the pool; the caller must not
  // use it afterwards.
  void Release();

  Args& WithLocalizer(internal::PrinterPtr printer);
  // Stores `values` under Key(name), replacing what was there.
  Args& Set(std::string_view name, arg values);
  Args& SetExtras(internal::Values extras);

  const internal::PrinterPtr& Localizer() const { return i18n_; }
  // The extras, or nullptr when none were stored.
  const internal::Values* Extras() const { return xtra_ ? &*xtra_ : nullptr; }
  // The values stored under Key(name), or nullptr.
  const arg* Find(std::string_view name) const;
  // Number of declared arguments stored.
  std::size_t Size() const { return args_.size(); }
  // Context values; nothing stores into them yet, but a released set never carries any.
  const std::map<std::string, internal::Any>& Context() const { return ctxt_; }

  // One JSON object: a member per extra (its texts) and per declared argument (its values), a
  // declared argument replacing an extra of the same name, members sorted by name. The JSON
  // writer's failure text when a value cannot be written.
  std::string String() const;

 private:
  std::unordered_map<std::string, arg> args_;
  std::map<std::string, internal::Any> ctxt_;
  std::optional<internal::Values> xtra_;
  internal::PrinterPtr i18n_;
};

// A set from the pool (a new one when the pool is empty): no arguments, no context, no
// extras, no printer. Give it back with Release().
Args* Acquire();

// The values of `name` (compared as Key(name)), each of exactly type T; none when absent.
// A value of another type raises "arg.gets: type of '<name>' is '<its type>', not '<T>'".
template <class T>
std::vector<T> Gets(const Args& set, std::string_view name) {
  std::vector<T> out;
  const std::string key = internal::Key(name);
  const arg* values = set.Find(key);
  if (values == nullptr) return out;
  out.reserve(values->size());
  for (const internal::Any& v : *values) {
    const T* t = v.As<T>();
    if (t == nullptr) {
      trisk::Raise(trisk::Error::New(platform::Sprintf(
          "arg.gets: type of '%s' is '%s', not '%s'", key, v.TypeName(), platform::TypeName<T>())));
    }
    out.push_back(*t);
  }
  return out;
}

// The first value of Gets<T>, or T's zero value when there is none.
template <class T>
T Get(const Args& set, std::string_view name) {
  std::vector<T> all = Gets<T>(set, name);
  return all.empty() ? T{} : std::move(all.front());
}

}  // namespace vorn::arg

#endif  // VORN_ARG_ARGS_H_
