/*
 * Keeps, per normalised key, only the values of the greatest exact name seen, then moves them into
 * collected values.
 */
#include "vorn/api/pair_sink.h"

#include <string>
#include <utility>
#include <vector>

namespace vorn::api {

void PairSink::Add(std::string name, std::string value) {
  std::string key = internal::Key(name);
  auto texts = texts_.find(key);
  if (texts == texts_.end()) {
    if (name != key) winners_.emplace(key, std::move(name));
    texts_.emplace(std::move(key), std::vector<std::string>{std::move(value)});
    return;
  }
  auto winner = winners_.find(key);
  const std::string& winning_name = winner == winners_.end() ? texts->first : winner->second;
  if (name == winning_name) {
    texts->second.push_back(std::move(value));
    return;
  }
  // A smaller name loses outright; a greater one drops the texts gathered so far: "A" then "a"
  // share key "a", and "a" > "A".
  if (name < winning_name) return;
  texts->second.clear();
  texts->second.push_back(std::move(value));
  // winner is never end() here: without an entry the winning name is the key, and the equal-name
  // branch would have returned.
  if (name == key) {
    winners_.erase(winner);
  } else if (winner == winners_.end()) {
    winners_.emplace(std::move(key), std::move(name));
  } else {
    winner->second = std::move(name);
  }
}

void PairSink::StoreInto(internal::Values& out) {
  // Nodes move over whole: no key or text is copied.
  while (!texts_.empty()) {
    // insert leaves an existing key as it is, so its texts are moved over by hand.
    auto stored = out.insert(texts_.extract(texts_.begin()));
    if (!stored.inserted) stored.position->second = std::move(stored.node.mapped());
  }
  winners_.clear();
}

}  // namespace vorn::api
