#ifndef VORN_INTERNAL_PATTERNS_H_
#define VORN_INTERNAL_PATTERNS_H_

// The regular expressions of the framework, each compiled once for the life of the process.
// Thread-safe.

#include <re2/re2.h>

namespace vorn::internal {

// "{name}" or "{name...}" in an endpoint's pattern; the name is the first group.
const RE2& PathArgPattern();
// A "traceparent" header of version 00: trace id, parent span id and flags as groups.
const RE2& TraceparentPattern();

}  // namespace vorn::internal

#endif  // VORN_INTERNAL_PATTERNS_H_
