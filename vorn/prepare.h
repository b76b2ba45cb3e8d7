#ifndef VORN_PREPARE_H_
#define VORN_PREPARE_H_

// What the framework's libraries make once per process: its regular expressions (RE2) and the
// reply language matcher with the locale data behind it (ICU). Made lazily by the first request
// otherwise, where a shortage could leave a pattern or the matcher unusable for good, or ICU
// keep a failed data load as its answer for the rest of the process.

#include "platform/result.h"

namespace vorn {

// Makes all of it; call at start-up, before serving. A failure names what could not be made.
platform::Status PrepareLibraries();

}  // namespace vorn

#endif  // VORN_PREPARE_H_
