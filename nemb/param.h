#ifndef NEMB_PARAM_H_
#define NEMB_PARAM_H_

// Value types a property set accepts, their byte encodings, and the index rule of the
// single-value getters. Everything here is stateless and thread-safe.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nemb {

// The native integers. They are encoded as base-128 varints (zig-zag for Int), unlike the
// fixed-width int64_t and uint64_t, so the caller picks the encoding by the type it passes:
// Set(p, 3, nemb::Int{300}) stores D8 04, Set(p, 3, int64_t{300}) stores eight bytes.
enum class Int : int64_t {};
enum class Uint : uint64_t {};

namespace internal {

template <class T>
inline constexpr bool kIsText = std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                                std::same_as<T, const char*> || std::same_as<T, char*>;

template <class T>
inline constexpr bool kIsBytes =
    std::same_as<T, std::vector<uint8_t>> || std::same_as<T, std::span<const uint8_t>> ||
    std::same_as<T, std::span<uint8_t>>;

// Fixed-width little-endian numbers. int8_t and uint8_t are signed/unsigned char, so plain
// char (a character, not a number) is not among them; neither is long long, which is a type
// distinct from int64_t here.
template <class T>
inline constexpr bool kIsFixed =
    std::same_as<T, int8_t> || std::same_as<T, uint8_t> || std::same_as<T, int16_t> ||
    std::same_as<T, uint16_t> || std::same_as<T, int32_t> || std::same_as<T, uint32_t> ||
    std::same_as<T, int64_t> || std::same_as<T, uint64_t> || std::same_as<T, float> ||
    std::same_as<T, double>;

}  // namespace internal

// The value types that Set encodes: text (std::string, std::string_view, C strings), byte
// strings (std::vector<uint8_t>, std::span<uint8_t>), Int, Uint, the fixed-width integers of
// 8 to 64 bits and float, double. Nothing else, not bool, char, enums or other types that
// merely convert to one of these.
template <class T>
concept Value = internal::kIsText<std::decay_t<T>> || internal::kIsBytes<std::decay_t<T>> ||
    internal::kIsFixed<std::decay_t<T>> || std::same_as<std::decay_t<T>, Int> ||
    std::same_as<std::decay_t<T>, Uint>;

namespace internal {

inline constexpr size_t kMaxValueLen = 255;
inline constexpr size_t kMaxVarintLen = 10;

static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian and values are stored by memcpy");

// Writes v as a base-128 varint at out (room for kMaxVarintLen bytes); returns its length.
inline size_t PutUvarint(char* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

inline uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

inline int64_t UnZigZag(uint64_t u) {
  return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
}

// Reads the varint at the start of in; bytes after it are ignored. Raises "varint: buffer too
// short" when in ends inside the varint (empty included), or the varint is longer than ten
// bytes or does not fit in 64 bits.
uint64_t ReadUvarint(std::string_view in);

// Fixed-width value of the first sizeof(T) bytes, or 0 when fewer are present.
template <class T>
T ReadFixed(std::string_view in) {
  T v{};
  if (in.size() >= sizeof(T)) std::memcpy(&v, in.data(), sizeof(T));
  return v;
}

// The index argument of a single-value getter, checked but not yet acted upon: the getters
// decode the tag's whole list first, so a decoding failure wins over a bad index.
struct Index {
  uint64_t pos = 0;
  const char* error = nullptr;  // the text to raise, or nullptr
};

template <std::integral... I>
Index MakeIndex(I... index) {
  if constexpr (sizeof...(I) == 0) {
    return {};
  } else if constexpr (sizeof...(I) > 1) {
    return {0, "Prop.Get: too many indexes"};
  } else {
    auto i = (index, ...);
    if constexpr (std::is_signed_v<decltype(i)>) {
      if (i < 0) return {0, "Prop.Get: index cannot be negative"};
    }
    return {static_cast<uint64_t>(i), nullptr};
  }
}

}  // namespace internal
}  // namespace nemb

#endif  // NEMB_PARAM_H_
