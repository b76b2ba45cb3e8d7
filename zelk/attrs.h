#ifndef ZELK_ATTRS_H_
#define ZELK_ATTRS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/value.h"

namespace zelk {

// An attribute map: rendered values by text key, kept in ascending byte order of the keys,
// which is the order entries are written in. Entries hold a handful of attributes, so a sorted
// vector beats a tree on both lookups and copies. Not thread-safe; copies are independent.
class Attrs {
 public:
  using Item = std::pair<std::string, AttrValue>;

  // The value under key, or nullptr.
  const AttrValue* Find(std::string_view key) const;
  AttrValue* Find(std::string_view key);
  // Stores value under key, replacing an earlier one.
  void Set(std::string_view key, AttrValue value);
  // Removes key; false when it was not there.
  bool Erase(std::string_view key);

  void reserve(std::size_t n) { items_.reserve(n); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Item>::iterator LowerBound(std::string_view key);

  std::vector<Item> items_;
};

}  // namespace zelk

#endif  // ZELK_ATTRS_H_
