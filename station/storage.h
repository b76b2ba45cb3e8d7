#ifndef STATION_STORAGE_H_
#define STATION_STORAGE_H_

// Where filed recordings live: one folder per camera identifier under the storage directory,
// files named by capture time, temporary files "revevaz-temp-*" and the moves that put a
// finished recording into place or a failed archive aside.
//
// A temporary file's name carries the boot, pid namespace, pid and start time of the station
// that made it. A station killed while filing leaves its partial copy behind; the next one to
// start removes the copies whose owner surely no longer runs, and never those of a station that
// still does or may (two may share a host and its temporary directory, each in a pid namespace
// of its own). A station that cannot read its identity names its files by its pid alone, a
// form that no station ever removes.
//
// Layout: <storage>/queue holds the archives, <storage>/error the failed ones,
// <storage>/<camera id>/YYYYMMDD_hhmmss.<ext> the recordings.
//
// A sender that uploads a file again has it renamed over its name in the queue, at any moment,
// also while filing works on the earlier file of that name. Filing therefore acts on a queue
// name (removes a filed archive, moves a failed one aside) only while the name still holds the
// file it judged, checked and done under the one lock under which the packet worker renames
// its uploads into the queue (QueueRename). A newer upload stays queued for a later pass; the
// earlier file keeps its outcome.
//
// Functions that can fail raise (trisk); they keep no state and are thread-safe as far as the
// file system is. They run on the queue scanner's worker, but for QueueRename.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "trisk/trisk.h"

namespace station {

// The storage directory of an archive in the queue directory: the parent of its folder.
std::string StorageDirOf(const std::string& archive);

// <storage>/<id>, created with its missing parents (0755); a folder it makes is on disk (the
// storage directory synced) when it returns. `key` names the setting the id came
// from, for the error text. An id holding "/" or a zero byte, or equal to "." or "..", would
// name some other folder than one directly below the storage directory and is refused, as is
// the name of the queue or error folder. An empty id is the storage directory itself.
std::string MakeCameraFolder(const std::string& storage, std::string_view key,
                             const std::string& id);

// "YYYYMMDD_hhmmss" of a capture time in seconds since 2000-01-01 00:00:00 UTC+8, in the
// process's local time zone. Raises when the time is out of the clock's range.
std::string CaptureTimeName(std::int64_t shoot_time);

// Reads this station's identity for the names of its temporary files: the boot id, its pid
// namespace, its pid and its start time (/proc/self/stat). Call once at start-up, after the
// log is made and before the station serves. A failure to read it is logged with logInfo then,
// once, with its reason; CreateTempFile then names files without the identity, and
// RemoveLeftTempFiles keeps every file. Later calls read nothing again and log nothing.
void ReadStationIdentity();

// A new file "<dir>/revevaz-temp-<boot id>-<pid namespace>-<pid>-<start>-<random decimal>",
// created exclusively with mode 0600: the boot id as 32 hexadecimal digits, the pid namespace's
// inode, and this station's pid and start time (clock ticks since boot). When the identity
// cannot be read, "<dir>/revevaz-temp-<pid>-<random decimal>", which names no owner.
platform::File CreateTempFile(const std::string& dir);

// Removes the temporary files that stations no longer running left in the storage directory,
// in the folders directly below it (the camera folders) and in the system temporary directory:
// those of an earlier boot (any boot id but this one's), and those of this station's pid
// namespace whose pid runs no process or one with another start time. Files of other pid
// namespaces of this boot stay, as do names that name no owner in this form (another
// program's, the older "revevaz-temp-<pid>-<start>-<n>", which names no namespace, or the
// "revevaz-temp-<pid>-<n>" of a station without its identity). Call it before this station
// makes its first temporary file.
void RemoveLeftTempFiles(const std::string& storage);

// The system temporary directory: $TMPDIR, or "/tmp" when that is empty.
std::string TempDir();

// Puts the closed temporary file `temp` into place as `target` (replacing a file of that
// name): flushed to disk first, then renamed, so after a power cut target is either absent or
// whole. When temp lies on another file system, its bytes are copied into a temporary file in
// target's folder, which is renamed instead, and temp is removed. An empty temp fails with the
// rename error.
void PlaceFile(const std::string& temp, const std::string& target);

// Renames a finished upload over its name in the queue, replacing an earlier file of that name,
// under the lock filing holds while it checks a name and acts on it. The packet worker's one
// way into the queue.
platform::Status QueueRename(const std::string& from, const std::string& queued);

// An archive as its processor opened it: the file it judges, whatever its name holds later.
struct OpenedArchive {
  platform::File file;      // not open when the archive could not be opened
  platform::FileInfo info;  // the open file's (fstat)
};

// Opens the archive at `path` for reading; raises the open error ("open <path>: <reason>").
OpenedArchive OpenArchive(const std::string& path);

// Moves a failed archive, the file `judged`, into the error directory under its own name,
// replacing a file of that name: by rename, or by a flushed copy that the archive goes after
// when the queue lies on another file system. When a newer upload has taken its name in the
// queue, that one stays there and the judged file is copied aside from its descriptor. An
// archive that could not be opened goes by its name. When it cannot be moved, the reason is
// logged with `tmpl` ("bn", "err") and the archive stays in the queue, noted with its size,
// modification time and identity (device and inode); or, its name taken by a newer upload, it
// is lost, and the log says so.
void SetAside(std::string_view tmpl, const std::string& archive, OpenedArchive& judged);
// For the queue scanner, before it files an archive: true when the archive (`info` its lstat)
// is one that could not be set aside and is unchanged since, the same file. Its move is then
// tried again, quietly, and it must not be filed again. A changed archive, or another file of
// that name, is forgotten and filed as new.
bool SetAsideAgain(const std::string& archive, const platform::FileInfo& info);

// The finisher of an archive processor, `judged` the archive as it opened it: none leaves the
// filed archive deleted (unless a newer upload has taken its name); an error is logged with
// `tmpl` ("bn" the archive's file name, "err" the error), the archive set aside (left in the
// queue for a later pass when the disk was full or memory ran out, or when the message could
// not be logged) and the processor's temporary file (if any) removed. Returns err for the trap
// to report.
trisk::Error FinishArchive(std::string_view tmpl, const std::string& archive, OpenedArchive& judged,
                           const std::string& temp, trisk::Error err);

// The last element of a path.
std::string BaseName(std::string_view path);

// The extension of a name: from its last "." on, provided no "/" follows; else "".
std::string_view FileExt(std::string_view name);

}  // namespace station

#endif  // STATION_STORAGE_H_
