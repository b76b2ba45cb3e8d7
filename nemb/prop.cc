#include "nemb/prop.h"

#include <algorithm>

namespace nemb {
namespace {

// Decodes every value of [first, last) with decode, in order.
template <class T, class It, class Decode>
std::vector<T> DecodeAll(It first, It last, Decode decode) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(last - first));
  for (; first != last; ++first) out.push_back(decode(first->value));
  return out;
}

int64_t DecodeInt(std::string_view v) { return internal::UnZigZag(internal::ReadUvarint(v)); }

}  // namespace

std::pair<std::vector<Prop::Entry>::const_iterator, std::vector<Prop::Entry>::const_iterator>
Prop::Range(uint8_t tag) const {
  auto first = std::lower_bound(entries_.begin(), entries_.end(), tag,
                                [](const Entry& e, uint8_t t) { return e.tag < t; });
  auto last = first;
  while (last != entries_.end() && last->tag == tag) ++last;
  return {first, last};
}

void Prop::Append(uint8_t tag, std::string_view value) {
  // Values mostly arrive in tag order (the wire is sorted), so the common case is a push at
  // the end; otherwise the value goes after the tag's last one.
  if (entries_.empty() || entries_.back().tag <= tag) {
    entries_.push_back(Entry{tag, Bytes(value)});
    return;
  }
  auto pos = std::upper_bound(entries_.begin(), entries_.end(), tag,
                              [](uint8_t t, const Entry& e) { return t < e.tag; });
  entries_.insert(pos, Entry{tag, Bytes(value)});
}

std::vector<Bytes> Prop::Gets(uint8_t tag) const {
  auto [first, last] = Range(tag);
  return DecodeAll<Bytes>(first, last, [](const Bytes& v) { return v; });
}

std::vector<int64_t> Prop::Ints(uint8_t tag) const {
  auto [first, last] = Range(tag);
  return DecodeAll<int64_t>(first, last, DecodeInt);
}

std::vector<uint8_t> Prop::Uint8s(uint8_t tag) const {
  auto [first, last] = Range(tag);
  return DecodeAll<uint8_t>(first, last, internal::ReadFixed<uint8_t>);
}

std::vector<int32_t> Prop::Int32s(uint8_t tag) const {
  auto [first, last] = Range(tag);
  return DecodeAll<int32_t>(first, last, internal::ReadFixed<int32_t>);
}

std::vector<uint32_t> Prop::Uint32s(uint8_t tag) const {
  auto [first, last] = Range(tag);
  return DecodeAll<uint32_t>(first, last, internal::ReadFixed<uint32_t>);
}

int64_t Prop::IntAt(uint8_t tag, internal::Index index) const {
  auto [first, last] = Range(tag);
  int64_t picked = 0;
  // Every value is decoded, not only the picked one: a malformed value anywhere in the tag is
  // a failure whatever the index.
  for (uint64_t i = 0; first != last; ++first, ++i) {
    const int64_t v = DecodeInt(first->value);
    if (i == index.pos) picked = v;
  }
  if (index.error != nullptr) internal::Raise(index.error);
  return picked;
}

Bytes Prop::Get(uint8_t tag) const {
  auto [first, last] = Range(tag);
  return first == last ? Bytes() : first->value;
}

size_t Prop::Size() const {
  size_t n = 2;
  for (const Entry& e : entries_) n += 2 + e.value.size();
  return n;
}

}  // namespace nemb
