#ifndef STATION_STORAGE_INTERNAL_H_
#define STATION_STORAGE_INTERNAL_H_

// Shared by storage.cc and its tests; not for other workers.

#include <string>

#include "platform/result.h"

namespace station::internal {

// Where the station's identity takes its boot id from: platform::BootId.
using BootIdReader = platform::Result<std::string> (*)();

// Forgets the identity read so far: the next use reads it again, with its boot id from
// `boot_id`, and logs a failure as the first read does. This is how a test sees a station
// that cannot read its identity, and puts the real one back after. Only while nothing files.
void RereadStationIdentity(BootIdReader boot_id);

// Called, when set, right before filing acts on an archive's name in the queue (removes the
// filed archive, moves a failed one aside, removes one copied aside), with the archive's path
// and no lock held: a test lands a newer upload there. Never set in the station.
extern void (*before_name_act)(const std::string& archive);

}  // namespace station::internal

#endif  // STATION_STORAGE_INTERNAL_H_
