#ifndef PLATFORM_EXECUTABLE_H_
#define PLATFORM_EXECUTABLE_H_

// The path of the running executable, as the kernel reports it. Thread-safe.

#include <string>

#include "platform/result.h"

namespace platform {

// The executable's path with symbolic links resolved ("readlink /proc/self/exe: <reason>" on
// failure).
Result<std::string> ExecutablePath();

}  // namespace platform

#endif  // PLATFORM_EXECUTABLE_H_
