/*
 * Implements the parts of Any defined outside the header. A none Any becomes JSON null or a null
 * formatter argument. Sprint collects each Any's formatter view into one list and makes a single
 * Format call.
 */
#include "vorn/internal/any.h"

namespace vorn::internal {

bool Any::ToJSON(nlohmann::json* out, std::string* error) const {
  if (!h_) {
    *out = nullptr;
    return true;
  }
  if (h_->ToJSON(out)) return true;
  *error = "json: unsupported type: " + h_->TypeName();
  return false;
}

platform::format_internal::Arg Any::FormatArg() const {
  if (!h_) return platform::format_internal::MakeArg(nullptr);
  return h_->FormatArg();
}

std::string Sprint(std::string_view format, std::span<const Any> args, bool grouping) {
  std::vector<platform::format_internal::Arg> list;
  list.reserve(args.size());
  // These Args point into the Anys of args, so the span must stay alive until Format returns.
  for (const Any& a : args) list.push_back(a.FormatArg());
  return platform::format_internal::Format(format, list, grouping);
}

}  // namespace vorn::internal
