#ifndef STATION_VERSION_H_
#define STATION_VERSION_H_

#include <string>

namespace station {

// "V<build>.<revision>", both fixed when the program is built (e.g. "V51.da4e8d8"). Shown by
// -version and in the start-up lines. Thread-safe.
std::string GetVersion();

}  // namespace station

#endif  // STATION_VERSION_H_
