#ifndef PLATFORM_LOOK_PATH_H_
#define PLATFORM_LOOK_PATH_H_

// Finding a program the way a shell would, by the directories of $PATH. Thread-safe as long
// as nobody changes the environment meanwhile.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The path of the executable file named file: file itself when it holds a "/", otherwise
// the first "<dir>/<file>" of $PATH that is an executable regular file (an empty entry of
// $PATH means "."). Failures, in Go's words: `exec: "x": executable file not found in $PATH`;
// `exec: "x": cannot run executable found relative to current directory` when the match
// lies in a relative directory of $PATH (a planted program in the working directory must
// not run in place of the real one); `exec: "./x": <reason>` for a path that is not one.
Result<std::string> LookPath(std::string_view file);

}  // namespace platform

#endif  // PLATFORM_LOOK_PATH_H_
