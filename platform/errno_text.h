#ifndef PLATFORM_ERRNO_TEXT_H_
#define PLATFORM_ERRNO_TEXT_H_

// The one place an errno value becomes text: lower case, the way every error text of the
// service spells operating-system reasons. Thread-safe.

#include <string>
#include <string_view>

namespace platform {

// The text of an errno value in lower case ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <reason>", the form of a failed file operation.
std::string PathErrorText(std::string_view op, std::string_view path, int err);

// Whether err says the file system ran out of space or the user out of quota: a failure of the
// disk, not of what was being written to it.
bool IsOutOfSpace(int err);

// Whether err says the machine itself ran short: of disk space or quota (IsOutOfSpace) or of
// memory (ENOMEM). A failure of the moment, not of what was being worked on, which is kept to
// be tried again.
bool IsShortage(int err);

}  // namespace platform

#endif  // PLATFORM_ERRNO_TEXT_H_
