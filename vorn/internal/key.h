#ifndef VORN_INTERNAL_KEY_H_
#define VORN_INTERNAL_KEY_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/internal/any.h"

namespace vorn::internal {

// The form in which argument and parameter names are compared: Unicode white space trimmed
// at both ends, then lower-cased (" Id " -> "id", "X-ID" -> "x-id").
std::string Key(std::string_view name);

// Collected request values: normalised name -> texts in arrival order (a parsed query string).
using Values = std::map<std::string, std::vector<std::string>>;

// A message format (printf-style, indexed placeholders like %[1]s) with its arguments.
struct ParametricMessage {
  std::string Text;
  std::vector<Any> Args;
};

}  // namespace vorn::internal

#endif  // VORN_INTERNAL_KEY_H_
