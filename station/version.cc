#include "station/version.h"

#include "platform/format.h"

// The build system passes both values; a build without them says so instead of guessing.
#ifndef REVEVAZ_BUILD_NUMBER
#define REVEVAZ_BUILD_NUMBER "unknown"
#endif
#ifndef REVEVAZ_REVISION
#define REVEVAZ_REVISION "unknown"
#endif

namespace station {

std::string GetVersion() {
  return platform::Sprintf("V%s.%s", REVEVAZ_BUILD_NUMBER, REVEVAZ_REVISION);
}

}  // namespace station
