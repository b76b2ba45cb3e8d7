/*
 * Builds each of Parse's two failures once, on first call, as a heap object never deleted, so
 * every caller sees one address; Raise throws a fresh Error.
 */
#include "nemb/error.h"

namespace nemb {

const Error& ErrUnexpectedEOF() {
  static const Error* const err = new Error("unexpected EOF");
  return *err;
}

const Error& ErrInvalidSequence() {
  static const Error* const err = new Error("nemb: invalid sequence");
  return *err;
}

namespace internal {

void Raise(const char* text) { throw Error(text); }

}  // namespace internal
}  // namespace nemb
