#ifndef NEMB_ERROR_H_
#define NEMB_ERROR_H_

// Failures of the property codec. The codec stands alone: it raises its own exception type
// rather than going through trisk, and any trap that takes std::exception takes it with its
// what() text.

#include <stdexcept>

namespace nemb {

// A codec failure; what() is the failure's text. Immutable, so safe to share between threads.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The two failures of Parse. Each is one object shared by every call, so a caller may
// recognise it by address (err == &ErrUnexpectedEOF()) as well as by text.
const Error& ErrUnexpectedEOF();    // "unexpected EOF"
const Error& ErrInvalidSequence();  // "nemb: invalid sequence"

namespace internal {

// Throws an Error with the given text. Kept out of line so that the templates of prop.h stay
// small.
[[noreturn]] void Raise(const char* text);

}  // namespace internal
}  // namespace nemb

#endif  // NEMB_ERROR_H_
