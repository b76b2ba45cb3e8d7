/*
 * Checks that both framework regular expressions compiled, failing with the pattern and RE2's
 * error, then prepares the reply language matcher.
 */
#include "vorn/prepare.h"

#include "vorn/internal/language.h"
#include "vorn/internal/patterns.h"

namespace vorn {

platform::Status PrepareLibraries() {
  for (const RE2* re : {&internal::PathArgPattern(), &internal::TraceparentPattern()}) {
    if (!re->ok()) return platform::Fail("re2: cannot compile " + re->pattern() + ": " + re->error());
  }
  return internal::PrepareLanguageMatcher();
}

}  // namespace vorn
