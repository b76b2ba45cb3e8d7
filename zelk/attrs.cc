/*
 * Keeps attribute pairs in one vector sorted by key bytes and finds each key by binary search. Set
 * inserts at the lower bound, so the order holds without re-sorting, and Erase removes the pair in
 * place.
 */
#include "zelk/attrs.h"

#include <algorithm>

namespace zelk {

std::vector<Attrs::Item>::iterator Attrs::LowerBound(std::string_view key) {
  // std::string ordering compares bytes as unsigned char, i.e. ascending byte order.
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const Item& item, std::string_view k) { return item.first < k; });
}

const AttrValue* Attrs::Find(std::string_view key) const {
  // The non-const overload only searches, so casting away const here changes nothing.
  return const_cast<Attrs*>(this)->Find(key);
}

AttrValue* Attrs::Find(std::string_view key) {
  auto it = LowerBound(key);
  return it != items_.end() && it->first == key ? &it->second : nullptr;
}

void Attrs::Set(std::string_view key, AttrValue value) {
  auto it = LowerBound(key);
  if (it != items_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting at the lower bound keeps the order: with "A" and "b" stored, Set("a") lands
    // between them.
    items_.emplace(it, std::string(key), std::move(value));
  }
}

bool Attrs::Erase(std::string_view key) {
  auto it = LowerBound(key);
  if (it == items_.end() || it->first != key) return false;
  items_.erase(it);
  return true;
}

}  // namespace zelk
