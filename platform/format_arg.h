#ifndef PLATFORM_FORMAT_ARG_H_
#define PLATFORM_FORMAT_ARG_H_

// The type-erased argument behind Sprintf: one small record per argument, pointing into the
// caller's values, which must stay alive for the call. Nothing here allocates; the type name
// and the rendering of self-rendering values are computed only when a verb needs them.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/type_name.h"

namespace platform::format_internal {

enum class Kind : std::uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat64,
  kFloat32,
  kComplex,
  kString,   // text at ptr/len
  kBytes,    // byte list at ptr/len
  kPointer,  // address in u
  kText,     // value rendered by render(ptr)
  kNil,      // a none error or a null text pointer
};

struct Arg {
  Kind kind;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
  };
  double imag = 0;  // kComplex only
  const void* ptr = nullptr;
  std::size_t len = 0;
  std::string (*render)(const void*) = nullptr;
  std::string (*type_name)() = nullptr;
};

template <class T>
concept HasText = requires(const T& v) {
  { v.Text() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsComplex : std::false_type {};
template <class F>
struct IsComplex<std::complex<F>> : std::true_type {};

template <class T>
std::string RenderText(const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (HasText<T>) {
    return std::string(std::string_view(v.Text()));
  } else {
    return std::string(std::string_view(v.String()));
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a{};
  a.type_name = &TypeName<U>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (std::is_array_v<U>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>,
                  "only char arrays (string literals) can be formatted");
    a.kind = Kind::kString;
    a.ptr = v;
    a.len = std::char_traits<char>::length(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_enum_v<U>) {
    using Under = std::underlying_type_t<U>;
    if constexpr (std::is_signed_v<Under>) {
      a.kind = Kind::kInt;
      a.i = static_cast<std::int64_t>(v);
    } else {
      a.kind = Kind::kUint;
      a.u = static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_same_v<U, float>) {
    a.kind = Kind::kFloat32;
    a.f = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Kind::kFloat64;
    a.f = static_cast<double>(v);
  } else if constexpr (IsComplex<U>::value) {
    a.kind = Kind::kComplex;
    a.f = static_cast<double>(v.real());
    a.imag = static_cast<double>(v.imag());
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      a.kind = Kind::kNil;
    } else {
      a.kind = Kind::kString;
      a.ptr = v;
      a.len = std::char_traits<char>::length(v);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    std::string_view s = v;
    a.kind = Kind::kString;
    a.ptr = s.data();
    a.len = s.size();
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>> ||
                       std::is_same_v<U, std::span<const std::uint8_t>> ||
                       std::is_same_v<U, std::span<std::uint8_t>>) {
    a.kind = Kind::kBytes;
    a.ptr = v.data();
    a.len = v.size();
  } else if constexpr (HasText<U> || HasString<U>) {
    if constexpr (std::is_constructible_v<bool, const U&>) {
      if (!static_cast<bool>(v)) {
        a.kind = Kind::kNil;
        return a;
      }
    }
    a.kind = Kind::kText;
    a.ptr = &v;
    a.render = &RenderText<U>;
  } else if constexpr (std::is_pointer_v<U>) {
    a.kind = Kind::kPointer;
    a.u = reinterpret_cast<std::uintptr_t>(v);
  } else {
    static_assert(sizeof(U) == 0,
                  "platform::Sprintf: this type cannot be formatted; give it a String() member");
  }
  return a;
}

// Renders format with args; grouping puts "," between groups of three digits of %d and %v
// of integers.
std::string Format(std::string_view format, std::span<const Arg> args, bool grouping);

}  // namespace platform::format_internal

#endif  // PLATFORM_FORMAT_ARG_H_
