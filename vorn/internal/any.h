#ifndef VORN_INTERNAL_ANY_H_
#define VORN_INTERNAL_ANY_H_

// A value of any type, as the framework keeps message arguments and converted request
// arguments: it remembers its type (for exact-type reads and "%T"), renders through the
// printf-style formatter, and writes itself as JSON when its type allows.
//
// Immutable after construction and cheap to copy (shared holder); thread-safe to read.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/format.h"
#include "platform/format_arg.h"
#include "platform/type_name.h"

namespace vorn::internal {

class Any {
 public:
  Any() = default;  // none
  Any(std::nullptr_t) {}

  // Texts are kept as std::string whatever form they came in.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Any>) Any(const T& value)
      : h_(MakeHolder(value)) {}

  bool IsNone() const { return h_ == nullptr; }
  // The name "%T" prints for the held value ("<nil>" for none).
  std::string TypeName() const { return h_ ? h_->TypeName() : "<nil>"; }

  // The held value when it is exactly of type T, else nullptr.
  template <class T>
  const T* As() const {
    if (!h_ || h_->Type() != typeid(T)) return nullptr;
    return &static_cast<const Holder<T>*>(h_.get())->value;
  }

  // The JSON form; false (with *error set) when the held type has none.
  bool ToJSON(nlohmann::json* out, std::string* error) const;

  // The formatter's view of the value; points into this Any, which must outlive its use.
  platform::format_internal::Arg FormatArg() const;

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual const std::type_info& Type() const = 0;
    virtual std::string TypeName() const = 0;
    virtual platform::format_internal::Arg FormatArg() const = 0;
    virtual bool ToJSON(nlohmann::json* out) const = 0;
  };

  template <class T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    std::string TypeName() const override { return platform::TypeName<T>(); }
    platform::format_internal::Arg FormatArg() const override {
      return platform::format_internal::MakeArg(value);
    }
    bool ToJSON(nlohmann::json* out) const override {
      if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
        *out = nlohmann::json(value);
        return true;
      } else if constexpr (requires(const T& v) { v.Text(); }) {
        *out = std::string(value.Text());  // errors write as their text
        return true;
      } else {
        return false;
      }
    }
    const T value;
  };

  template <class T>
  static std::shared_ptr<const HolderBase> MakeHolder(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_array_v<U> || std::is_same_v<U, const char*> ||
                  std::is_same_v<U, char*> || std::is_same_v<U, std::string_view>) {
      return std::make_shared<Holder<std::string>>(std::string(value));
    } else {
      return std::make_shared<Holder<U>>(value);
    }
  }

  std::shared_ptr<const HolderBase> h_;  // null for none
};

// Renders a printf-style format with a run-time list of values; `grouping` writes %d and %v
// of integers with digit groups of three ("1,234"). Faults (bad verb, missing argument, ...)
// are written into the text, as the formatter does.
std::string Sprint(std::string_view format, std::span<const Any> args, bool grouping);

}  // namespace vorn::internal

#endif  // VORN_INTERNAL_ANY_H_
