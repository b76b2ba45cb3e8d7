/*
 * Compiles each pattern once, on first use, into a function-local static that is never freed and
 * is shared by every caller.
 */
#include "vorn/internal/patterns.h"

namespace vorn::internal {

const RE2& PathArgPattern() {
  static const RE2* const re = new RE2(R"(\{(\w+)(?:\.\.\.)?\})");
  return *re;
}

const RE2& TraceparentPattern() {
  static const RE2* const re = new RE2("(?i)^00-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})$");
  return *re;
}

}  // namespace vorn::internal
