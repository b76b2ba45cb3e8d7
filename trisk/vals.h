#ifndef TRISK_VALS_H_
#define TRISK_VALS_H_

// Ensure and Vals: checking a call's results whose last one is an error or a success flag.
// Included by trisk/trisk.h; include that instead.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace trisk {

class Error;

namespace internal {

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

// Whether a value of type V may be stored into a variable of type T by Scan: the same type,
// an implemented interface (a derived pointer into a base pointer, and the like), or a
// number into a number. Views are excluded unless the value is already a view: the values
// are gone when the Ensure(...).Scan(...) expression ends.
template <class V, class T>
inline constexpr bool kScannable = std::is_same_v<V, T> ||
                                   (std::is_arithmetic_v<V> && std::is_arithmetic_v<T>) ||
                                   (std::is_convertible_v<const V&, T> &&
                                    !std::is_same_v<T, std::string_view> &&
                                    !std::is_arithmetic_v<V> && !std::is_arithmetic_v<T> &&
                                    std::is_assignable_v<T&, V>);

}  // namespace internal

// The results of a call without its last, checked result. A value type; not thread-safe.
template <class... T>
class Vals {
 public:
  explicit Vals(std::tuple<T...> values) : values_(std::move(values)) {}

  // Stores the values into the variables that the pointers name, first to last. Raises
  // "trisk:vals.scan(): number of arguments mismatch" (nothing stored) when the counts
  // differ, "trisk:vals.scan(): argument must be pointer" for a target that is not a
  // non-null pointer to a variable, and "trisk:vals.scan(): argument type mismatch" for a
  // value that cannot be stored there; the earlier variables stay assigned.
  template <class... Targets>
  void Scan(Targets&&... targets) const {
    if constexpr (sizeof...(Targets) != sizeof...(T)) {
      internal::Throw(Error::New("trisk:vals.scan(): number of arguments mismatch"));
    } else {
      ScanAt<0>(targets...);
    }
  }

  // The values, also usable as `auto [a, b] = trisk::Ensure(...)`.
  const std::tuple<T...>& values() const { return values_; }
  template <std::size_t I>
  const auto& get() const& {
    return std::get<I>(values_);
  }
  template <std::size_t I>
  auto& get() & {
    return std::get<I>(values_);
  }
  template <std::size_t I>
  auto&& get() && {
    return std::get<I>(std::move(values_));
  }
  static constexpr std::size_t size() { return sizeof...(T); }

 private:
  template <std::size_t I, class Target, class... Rest>
  void ScanAt(Target& target, Rest&... rest) const {
    using P = std::remove_cvref_t<Target>;
    if constexpr (!std::is_pointer_v<P> || std::is_function_v<std::remove_pointer_t<P>>) {
      internal::Throw(Error::New("trisk:vals.scan(): argument must be pointer"));
    } else if constexpr (std::is_const_v<std::remove_pointer_t<P>>) {
      internal::Throw(Error::New("trisk:vals.scan(): argument must be pointer"));
    } else {
      using V = std::tuple_element_t<I, std::tuple<T...>>;
      using Var = std::remove_pointer_t<P>;
      if (target == nullptr) {
        internal::Throw(Error::New("trisk:vals.scan(): argument must be pointer"));
      }
      if constexpr (internal::kScannable<V, Var>) {
        if constexpr (std::is_arithmetic_v<V> && std::is_arithmetic_v<Var>) {
          *target = static_cast<Var>(std::get<I>(values_));
        } else {
          *target = std::get<I>(values_);
        }
      } else {
        internal::Throw(Error::New("trisk:vals.scan(): argument type mismatch"));
      }
    }
    if constexpr (sizeof...(Rest) > 0) ScanAt<I + 1>(rest...);
  }
  template <std::size_t I>
  void ScanAt() const {}

  std::tuple<T...> values_;
};

namespace internal {

template <class... T, std::size_t... I>
auto AllButLast(std::tuple<T...>&& all, std::index_sequence<I...>) {
  return Vals<std::tuple_element_t<I, std::tuple<T...>>...>(
      std::tuple<std::tuple_element_t<I, std::tuple<T...>>...>(std::get<I>(std::move(all))...));
}

template <class Last>
void CheckLast(const Last& last) {
  using L = std::remove_cvref_t<Last>;
  if constexpr (std::is_same_v<L, std::nullptr_t>) {
    return;
  } else if constexpr (std::is_same_v<L, bool>) {
    if (!last) Throw(Error::New("ensure not ok"));
  } else if constexpr (std::is_same_v<L, Error>) {
    if (last) Throw(last);
  } else {
    Throw(Error::New("trisk:ensure(): last value must be of type bool or error"));
  }
}

template <class... T>
auto EnsureValues(std::tuple<T...> all) {
  if constexpr (sizeof...(T) == 0) {
    Throw(Error::New("trisk:ensure(): missing values"));
    return Vals<>(std::tuple<>());
  } else {
    CheckLast(std::get<sizeof...(T) - 1>(all));
    return AllButLast(std::move(all), std::make_index_sequence<sizeof...(T) - 1>());
  }
}

}  // namespace internal

// Checks the last value: nullptr, true and a none Error are success; false raises
// "ensure not ok"; an error raises itself; any other type raises
// "trisk:ensure(): last value must be of type bool or error"; no values raise
// "trisk:ensure(): missing values". Returns the other values, in order. A single tuple or
// pair (a call's several results) is taken as those results.
template <class... T>
auto Ensure(const T&... values) {
  if constexpr (sizeof...(T) == 1 && (internal::IsTuple<std::remove_cvref_t<T>>::value && ...)) {
    return internal::EnsureValues(std::tuple_cat(std::tuple<>(), values...));
  } else {
    return internal::EnsureValues(std::tuple<std::decay_t<T>...>(values...));
  }
}

}  // namespace trisk

template <class... T>
struct std::tuple_size<trisk::Vals<T...>> : std::integral_constant<std::size_t, sizeof...(T)> {};
template <std::size_t I, class... T>
struct std::tuple_element<I, trisk::Vals<T...>> {
  using type = std::tuple_element_t<I, std::tuple<T...>>;
};

#endif  // TRISK_VALS_H_
