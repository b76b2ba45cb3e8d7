#ifndef PLATFORM_FD_INTERNAL_H_
#define PLATFORM_FD_INTERNAL_H_

// The read, write and close loops behind Fd and File, which differ only in how their error
// texts name the operation: "read: <reason>" for a bare descriptor (path empty), "read <path>:
// <reason>" for a file. The text is built only on failure: these sit on the logging path.

#include <cstddef>
#include <string_view>

#include "platform/result.h"

namespace platform::internal {

// One read(2), retried on EINTR.
Result<std::size_t> ReadFd(int fd, char* buf, std::size_t n, std::string_view path);
// Every byte, retrying short writes and EINTR.
Status WriteFd(int fd, std::string_view bytes, std::string_view path);
// Closes *fd (once, never retried) and sets it to -1; -1 is success.
Status CloseFd(int* fd, std::string_view path);

}  // namespace platform::internal

#endif  // PLATFORM_FD_INTERNAL_H_
