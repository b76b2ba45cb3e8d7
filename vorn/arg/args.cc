/*
 * Implements the pooled argument set. Acquire takes a set from the process-wide pool, and Release
 * clears every field before putting the set back, so the next taker starts empty. String merges
 * extras and declared arguments into one JSON document.
 */
#include "vorn/arg/args.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/json.h"
#include "platform/pool.h"

namespace vorn::arg {
namespace {

platform::Pool<Args>& ThePool() { return platform::Pool<Args>::Instance(); }

}  // namespace

Args* Acquire() { return ThePool().Take(); }

void Args::Release() {
  // Every field must be cleared here; otherwise a value from one request would show up in the next
  // request that takes this set.
  args_.clear();
  ctxt_.clear();
  xtra_.reset();
  i18n_.reset();
  ThePool().Put(this);
}

Args& Args::WithLocalizer(internal::PrinterPtr printer) {
  i18n_ = std::move(printer);
  return *this;
}

Args& Args::Set(std::string_view name, arg values) {
  args_[internal::Key(name)] = std::move(values);
  return *this;
}

Args& Args::SetExtras(internal::Values extras) {
  xtra_ = std::move(extras);
  return *this;
}

const arg* Args::Find(std::string_view name) const {
  auto it = args_.find(internal::Key(name));
  // A name stored with no values counts as absent, so Get gives T's zero value for it.
  if (it == args_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string Args::String() const {
  nlohmann::json doc = nlohmann::json::object();
  if (xtra_) {
    for (const auto& [name, texts] : *xtra_) doc[name] = texts;
  }
  std::string error;
  // Extras are written first, so a declared argument of the same name overwrites them.
  for (const auto& [name, values] : args_) {
    nlohmann::json list = nlohmann::json::array();
    for (const internal::Any& v : values) {
      nlohmann::json item;
      // The first value that cannot be written stops the walk, and its error text becomes the
      // whole result.
      if (!v.ToJSON(&item, &error)) return error;
      list.push_back(std::move(item));
    }
    doc[name] = std::move(list);
  }
  platform::Result<std::string> out = platform::WriteJSON(doc, 0);
  return out.ok() ? std::move(out).value() : out.error();
}

}  // namespace vorn::arg
