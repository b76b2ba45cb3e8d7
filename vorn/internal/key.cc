/*
 * Normalises names for comparison: trims surrounding white space, then lower-cases them.
 */
#include "vorn/internal/key.h"

#include "platform/unicode.h"

namespace vorn::internal {

std::string Key(std::string_view name) { return platform::ToLower(platform::TrimSpace(name)); }

}  // namespace vorn::internal
