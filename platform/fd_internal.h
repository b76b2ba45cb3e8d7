#ifndef PLATFORM_FD_INTERNAL_H_
#define PLATFORM_FD_INTERNAL_H_

// The read, write and close loops behind Fd and File, which differ only in how their error
// texts name the operation: "read" for a bare descriptor, "read <path>" for a file.

#include <cstddef>
#include <string_view>

#include "platform/result.h"

namespace platform::internal {

// One read(2), retried on EINTR. Errors read "<what>: <reason>".
Result<std::size_t> ReadFd(int fd, char* buf, std::size_t n, std::string_view what);
// Every byte, retrying short writes and EINTR. Errors read "<what>: <reason>".
Status WriteFd(int fd, std::string_view bytes, std::string_view what);
// Closes *fd (once, never retried) and sets it to -1; -1 is success.
Status CloseFd(int* fd, std::string_view what);

}  // namespace platform::internal

#endif  // PLATFORM_FD_INTERNAL_H_
