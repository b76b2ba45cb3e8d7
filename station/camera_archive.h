#ifndef STATION_CAMERA_ARCHIVE_H_
#define STATION_CAMERA_ARCHIVE_H_

// Camera archives: a tar archive holding a clip or picture ("…/origin") and its metadata
// ("…/url", a query string of at most 64 KiB with md5, leapid, x_shootTime and data_type, the
// only entry read into memory). The media is copied once into a temporary file of the storage
// directory while its MD5 is taken, checked, and renamed into
// <storage>/<leapid>/YYYYMMDD_hhmmss.mp4 or .jpg; the archive is then deleted. A failed archive
// goes to the error directory. Before an origin is copied, its declared size is held against the
// storage file system (station/room.h): larger than all of it fails the archive, larger than
// the room left leaves the archive queued with nothing written.
//
// Runs on the queue scanner's worker, one archive at a time; it owns the archive it opened and
// its temporary file while it runs. Nothing is shared but the note of waits, which room.cc
// locks, and the archive's name, which a newer upload may take meanwhile (storage.h).

#include <string>

namespace station {

// Files the camera archive at `path` (in the queue directory). Lets no failure escape: a failure
// is logged, the archive set aside and the failure reported by the trap.
void procCameraFile(const std::string& path);

}  // namespace station

#endif  // STATION_CAMERA_ARCHIVE_H_
