#ifndef ZELK_VALUE_H_
#define ZELK_VALUE_H_

// The values a log call accepts and the rendered forms an entry keeps.
//
// Value is a non-owning view of one argument of a log call, built implicitly from the C++ type
// the caller passes: texts, errors, flags, integers, zelk::Hex8..Hex64, floats, complex numbers,
// time points, durations, byte lists, types with a String() member, and pointers (references,
// rendered only when the entry is written). A Value must not outlive the call it was made for.
//
// AttrValue is what an attribute map holds after rendering: one line of text, several lines,
// a byte list, a reference, or an opaque value that the entry layout does not show.

#include <chrono>
#include <complex>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "trisk/trisk.h"

namespace zelk {

// Integers that log as zero-padded lower-case hexadecimal of 2, 4, 8 and 16 digits.
struct Hex8 {
  uint8_t v = 0;
  std::string String() const;
};
struct Hex16 {
  uint16_t v = 0;
  std::string String() const;
};
struct Hex32 {
  uint32_t v = 0;
  std::string String() const;
};
struct Hex64 {
  uint64_t v = 0;
  std::string String() const;
};

struct AttrValue;

struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A reference kept until the entry is written. `ptr` must stay valid while any attribute map
// holding it (including a logger's fixed attributes) can still be written.
struct Ref {
  const void* ptr = nullptr;
  AttrValue (*render)(const void*) = nullptr;
  friend bool operator==(const Ref&, const Ref&) = default;
};

// A value the entry layout shows as nothing (a key argument that was not a text).
struct Opaque {
  friend bool operator==(const Opaque&, const Opaque&) = default;
};

struct AttrValue {
  std::variant<std::string, std::vector<std::string>, Bytes, Ref, Opaque> v;
  friend bool operator==(const AttrValue&, const AttrValue&) = default;
};

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

class Value {
 public:
  enum class Kind : uint8_t {
    kNone,
    kText,
    kError,
    kBool,
    kInt,
    kUint,
    kHex8,
    kHex16,
    kHex32,
    kHex64,
    kFloat,
    kComplex,
    kTime,
    kDuration,
    kBytes,
    kOwnText,
    kRef,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : kind_(s ? Kind::kText : Kind::kNone), text_(s ? s : "") {}
  Value(std::string_view s) : kind_(Kind::kText), text_(s) {}
  Value(const std::string& s) : kind_(Kind::kText), text_(s) {}
  Value(const trisk::Error& e) : kind_(Kind::kError), ptr_(&e) {}
  Value(bool b) : kind_(Kind::kBool), i_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  Value(Hex8 h) : kind_(Kind::kHex8), u_(h.v) {}
  Value(Hex16 h) : kind_(Kind::kHex16), u_(h.v) {}
  Value(Hex32 h) : kind_(Kind::kHex32), u_(h.v) {}
  Value(Hex64 h) : kind_(Kind::kHex64), u_(h.v) {}
  // A 32-bit float is widened: 0.1f logs as 0.10000000149011612.
  Value(float f) : kind_(Kind::kFloat), re_(f) {}
  Value(double d) : kind_(Kind::kFloat), re_(d) {}
  Value(std::complex<float> c) : kind_(Kind::kComplex), re_(c.real()), im_(c.imag()) {}
  Value(std::complex<double> c) : kind_(Kind::kComplex), re_(c.real()), im_(c.imag()) {}
  Value(std::chrono::system_clock::time_point t)
      : kind_(Kind::kTime),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(std::span<const uint8_t> b)
      : kind_(Kind::kBytes), text_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  Value(const std::vector<uint8_t>& b) : Value(std::span<const uint8_t>(b)) {}
  // A value that renders itself; String() runs when the call is made.
  template <HasStringMethod T>
  Value(const T& v)
      : kind_(Kind::kOwnText),
        ptr_(&v),
        own_text_([](const void* p) -> std::string { return static_cast<const T*>(p)->String(); }) {
  }
  // A reference: rendered when the entry is written.
  template <class T>
  Value(const T* p);

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }  // kText, kBytes
  const trisk::Error& error() const { return *static_cast<const trisk::Error*>(ptr_); }
  int64_t int_value() const { return i_; }    // kBool, kInt, kTime (ns), kDuration (ns)
  uint64_t uint_value() const { return u_; }  // kUint, kHex*
  double real() const { return re_; }         // kFloat, kComplex
  double imag() const { return im_; }         // kComplex
  std::string OwnText() const { return own_text_(ptr_); }  // kOwnText
  Ref ref() const { return ref_; }                         // kRef

 private:
  Kind kind_ = Kind::kNone;
  std::string_view text_;
  const void* ptr_ = nullptr;
  std::string (*own_text_)(const void*) = nullptr;
  Ref ref_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double re_ = 0;
  double im_ = 0;
};

namespace internal {

AttrValue stringify(const Value& v);
// Renders a reference when its entry is written; a null reference gives "<nil>".
AttrValue ptrToString(const Ref& r);
std::string AddressText(const void* p);

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// The pointee types whose references render by value; any other pointee renders as its
// address.
template <class T>
constexpr bool kRendersByValue =
    std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
    std::same_as<T, trisk::Error> || std::same_as<T, bool> || std::integral<T> ||
    std::same_as<T, Hex8> || std::same_as<T, Hex16> || std::same_as<T, Hex32> ||
    std::same_as<T, Hex64> || std::floating_point<T> || std::same_as<T, std::complex<float>> ||
    std::same_as<T, std::complex<double>> ||
    std::same_as<T, std::chrono::system_clock::time_point> || IsDuration<T>::value ||
    std::same_as<T, std::vector<uint8_t>>;

template <class T>
AttrValue RenderPointee(const void* p) {
  if constexpr (kRendersByValue<T> && !std::same_as<T, long double>) {
    return stringify(Value(*static_cast<const T*>(p)));
  } else {
    return AttrValue{AddressText(p)};
  }
}

}  // namespace internal

template <class T>
Value::Value(const T* p) : kind_(Kind::kRef), ref_{p, &internal::RenderPointee<T>} {}

}  // namespace zelk

#endif  // ZELK_VALUE_H_
