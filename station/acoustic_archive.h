#ifndef STATION_ACOUSTIC_ARCHIVE_H_
#define STATION_ACOUSTIC_ARCHIVE_H_

// Acoustic archives: a zip archive of exactly two entries, a "MANIFEST" of key=value lines
// (device_type, file_type, cameraCode, date, time) and one ".wav" recording. The recording is
// streamed into a temporary file of the system temporary directory and moved into
// <storage>/<cameraCode>/YYYYMMDD_hhmmss.wav (date and time as the manifest writes them); the
// archive is then deleted. A failed archive goes to the error directory, and so does one whose
// MANIFEST is larger than 64 KiB (never read past that). Before the recording is copied, its
// declared size is held against TMPDIR and the storage file system (station/room.h): larger
// than all of one fails the archive, larger than the room left leaves it queued, nothing
// written.
//
// Runs on the queue scanner's worker, one archive at a time; it owns the archive it opened, its
// open entries and its temporary files while it runs. Nothing is shared but the note of waits,
// which room.cc locks, and the archive's name, which a newer upload may take meanwhile
// (storage.h).

#include <string>

namespace station {

// Files the acoustic archive at `path` (in the queue directory). Lets no failure escape: a
// failure is logged, the archive set aside and the failure reported by the trap.
void procAcousticFile(const std::string& path);

}  // namespace station

#endif  // STATION_ACOUSTIC_ARCHIVE_H_
