#ifndef NEMB_PROP_H_
#define NEMB_PROP_H_

// Property sets: an 8-bit tag maps to the list of that tag's values, each a byte string of at
// most 255 bytes. Set adds typed values; the getters decode them. The set keeps no types: a
// reader must know what each tag carries.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nemb/error.h"
#include "nemb/param.h"

namespace nemb {

// A byte string (any bytes, not necessarily text).
using Bytes = std::string;

class Prop;

namespace internal {
struct PropAccess;
}  // namespace internal

// A property set. Tags run from 1 to 255; a tag without values reads like one with an empty
// list. Values are copies the set owns, at most 255 bytes each: only Set and Parse add values
// and both keep to that limit. Values are only ever appended, never replaced or removed.
//
// Not thread-safe: one thread builds or reads a set at a time (const calls may run
// concurrently when nobody writes).
class Prop {
 public:
  Prop() = default;

  // All values of a tag, in the order they were added; empty when the tag has none.
  std::vector<Bytes> Gets(uint8_t tag) const;
  // Zig-zag varints from each value's first byte. Raises "varint: buffer too short" when any
  // value of the tag is not a complete varint of at most ten bytes that fits in 64 bits.
  std::vector<int64_t> Ints(uint8_t tag) const;
  // Each value's first byte; 0 for an empty value.
  std::vector<uint8_t> Uint8s(uint8_t tag) const;
  // Each value's first four bytes, little-endian; 0 for a value shorter than four bytes.
  std::vector<int32_t> Int32s(uint8_t tag) const;
  std::vector<uint32_t> Uint32s(uint8_t tag) const;

  // One value of the list getter above, picked by the optional index (default 0). An index at
  // or past the list's end gives 0. The whole list is decoded first, so Int raises a bad
  // varint anywhere in the tag before it looks at the index; then a negative index raises
  // "Prop.Get: index cannot be negative" and more than one index "Prop.Get: too many indexes".
  template <std::integral... I>
  int64_t Int(uint8_t tag, I... index) const {
    return IntAt(tag, internal::MakeIndex(index...));
  }
  template <std::integral... I>
  uint8_t Uint8(uint8_t tag, I... index) const {
    return FixedAt<uint8_t>(tag, internal::MakeIndex(index...));
  }
  template <std::integral... I>
  int32_t Int32(uint8_t tag, I... index) const {
    return FixedAt<int32_t>(tag, internal::MakeIndex(index...));
  }
  template <std::integral... I>
  uint32_t Uint32(uint8_t tag, I... index) const {
    return FixedAt<uint32_t>(tag, internal::MakeIndex(index...));
  }

  // The tag's first value, or an empty byte string when it has none.
  Bytes Get(uint8_t tag) const;

  // 2 + length of every value, plus 2: the length of this set on the wire followed by one
  // end-of-set marker.
  size_t Size() const;

  // True when the set holds no value.
  bool Empty() const { return entries_.empty(); }

  // The set's entries on the wire, with no marker; no bytes when it holds no value. Defined
  // with the list writer in props.cc.
  std::vector<uint8_t> Serialize() const;

  // Same tags with the same values in the same order per tag.
  friend bool operator==(const Prop& a, const Prop& b) = default;

 private:
  friend struct internal::PropAccess;

  struct Entry {
    uint8_t tag;
    Bytes value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The first entry of tag and one past its last.
  std::pair<std::vector<Entry>::const_iterator, std::vector<Entry>::const_iterator> Range(
      uint8_t tag) const;
  void Append(uint8_t tag, std::string_view value);
  int64_t IntAt(uint8_t tag, internal::Index index) const;
  template <class T>
  T FixedAt(uint8_t tag, internal::Index index) const {
    auto [first, last] = Range(tag);
    if (index.error != nullptr) internal::Raise(index.error);
    const auto n = static_cast<uint64_t>(last - first);
    return index.pos < n ? internal::ReadFixed<T>(first[index.pos].value) : T{};
  }

  // Sorted by tag, a tag's values in the order they were added. Keeping the order here means
  // the writer never sorts and equal sets compare equal entry by entry.
  std::vector<Entry> entries_;
};

namespace internal {

// Access for the codec's own code (Set and the list reader and writer).
struct PropAccess {
  static void Append(Prop& p, uint8_t tag, std::string_view value) { p.Append(tag, value); }
  static void Reserve(Prop& p, size_t n) { p.entries_.reserve(n); }
  static const std::vector<Prop::Entry>& Entries(const Prop& p) { return p.entries_; }
};

template <class V>
void Encode(Prop& set, uint8_t tag, const V& value) {
  if constexpr (kIsText<V>) {
    std::string_view s;
    if constexpr (std::is_pointer_v<V>) {
      if (value != nullptr) s = value;
    } else {
      s = value;
    }
    // A cut inside a multi-byte character splits it; values are bytes, not text.
    PropAccess::Append(set, tag, s.substr(0, std::min(s.size(), kMaxValueLen)));
  } else if constexpr (kIsBytes<V>) {
    std::string_view s(reinterpret_cast<const char*>(value.data()),
                       std::min(value.size(), kMaxValueLen));
    PropAccess::Append(set, tag, s);
  } else if constexpr (std::same_as<V, Int> || std::same_as<V, Uint>) {
    char buf[kMaxVarintLen];
    uint64_t u;
    if constexpr (std::same_as<V, Int>) {
      u = ZigZag(static_cast<int64_t>(value));
    } else {
      u = static_cast<uint64_t>(value);
    }
    PropAccess::Append(set, tag, std::string_view(buf, PutUvarint(buf, u)));
  } else {
    char buf[sizeof(V)];
    std::memcpy(buf, &value, sizeof(V));
    PropAccess::Append(set, tag, std::string_view(buf, sizeof(V)));
  }
}

}  // namespace internal

// Adds value under tag and returns the set. Raises "nemb: tag=0 is reserved" for tag 0, before
// anything else; a raise leaves the set as it was. Texts and byte strings are cut to their
// first 255 bytes. A type that is not a Value is refused when the call is compiled; no path
// reaches the encoder with one at run time.
template <class T>
Prop& Set(Prop& set, uint8_t tag, const T& value) {
  static_assert(Value<T>,
                "nemb.Set: value type not supported (see nemb::Value for the accepted types)");
  if (tag == 0) internal::Raise("nemb: tag=0 is reserved");
  internal::Encode<std::decay_t<const T&>>(set, tag, value);
  return set;
}

// The same for a set the caller does not keep, such as a new one: Set(Prop{}, tag, value).
template <class T>
Prop Set(Prop&& set, uint8_t tag, const T& value) {
  Set(set, tag, value);
  return std::move(set);
}

}  // namespace nemb

#endif  // NEMB_PROP_H_
