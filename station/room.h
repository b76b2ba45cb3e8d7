#ifndef STATION_ROOM_H_
#define STATION_ROOM_H_

// Room for a recording, judged before a byte of it is written: from the size its archive
// declares for it (tar header, zip central directory) against the file system it is to be
// written to. Without this, a recording that cannot fit would write its disk full on every
// pass, and every other writer there (chunks, commits, logs, a second station) would fail each
// time.
//
// Thread-safe: the note of logged waits is guarded by a mutex. Called from the queue
// scanner's worker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace station {

// The room a file of `size` bytes (at most INT64_MAX) needs on a file system: its bytes in
// whole 4 KiB blocks, with an allowance for the file system's own blocks.
std::uint64_t Needed(std::uint64_t size);

// Whether a recording of `size` bytes (as its archive declares it; nullopt: not declared) may
// be written into the file system of `dir` now, the station having written `written` bytes
// for the archive's earlier recordings. Raises, so that the archive fails, when it never may:
//   - its size is not declared;
//   - it is larger than the whole file system ("recording of <n> bytes is larger than the
//     file system of <dir> (<n> bytes)");
//   - with the earlier ones it makes the station write more than the file system holds and the
//     archive itself holds on disk ("recordings of <n> bytes in all are larger than ..."): each
//     replaces the one before on disk, but each is written out whole;
//   - it needs more (with the allowance for the file system's own blocks) than the file system
//     could ever have free for it: its size, less the blocks the archive holds when it lies
//     there.
// A file system that reports no size (0 blocks) is not judged at all; one whose size follows
// other data (btrfs, ZFS, network file systems) is judged only by the bound on writes, as
// what does not fit it now may fit later. One larger than the room left now returns false,
// and the caller leaves the archive queued without writing. That wait is logged with `tmpl`
// ("bn" the archive's file name, "err" the reason) once for each situation of the archive (the
// folder, the size of its file system when that is fixed, the recording's size); passes that
// find the same situation log nothing.
bool RoomFor(std::string_view tmpl, const std::string& archive, const std::string& dir,
             std::optional<std::uint64_t> size, std::uint64_t written);

// Forgets the logged wait of an archive that was tried after all (filed, failed, or it met a
// full disk): a later wait is news again.
void ForgetWait(const std::string& archive);

// Bracket one whole pass of the queue scanner. At the end of a pass, the waits it did not find
// again are forgotten (their archives are gone, or were tried); a pass that ended early forgets
// nothing.
void BeginQueuePass();
void EndQueuePass();

}  // namespace station

#endif  // STATION_ROOM_H_
