#include "station/room.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/format.h"
#include "platform/fs.h"
#include "station/config.h"
#include "station/storage.h"
#include "trisk/trisk.h"

namespace station {

namespace {

// What the archive holds on its file system, in bytes: its blocks, never more than its size
// (a sparse archive holds less; the rest of a last block is no data of it). 0 when it cannot be
// looked at now: it is read, not judged, here.
std::uint64_t Held(const platform::Result<platform::FileInfo>& own) {
  if (!own.ok()) return 0;
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(own->allocated, 0, own->size));
}

// The most the file system of `dir` could ever have free for a recording of an archive: all of
// it but what the archive itself holds there until it is deleted. The blocks kept for root are
// not taken off: their owner, a holder of CAP_SYS_RESOURCE or a change of the reserve may make
// them the station's.
std::uint64_t MostEverFree(const platform::Result<platform::FileInfo>& own, const std::string& dir,
                           const platform::FileSystemSpace& space) {
  std::uint64_t most = static_cast<std::uint64_t>(space.total);
  if (own.ok() && own->dev == trisk::Check(platform::Stat(dir)).dev) {
    most -= std::min(most, Held(own));
  }
  return most;
}

// The situation last logged for each waiting archive, by path, and the last pass that found it
// waiting. Entries go when the archive is tried, or when a whole pass no longer finds it
// waiting, so the note never outgrows the queue; each call costs the same whatever the queue
// holds.
struct Wait {
  std::string situation;
  std::uint64_t pass = 0;
};
std::mutex mu;
std::unordered_map<std::string, Wait> waits;  // guarded by mu
std::uint64_t pass = 0;                       // guarded by mu

// Notes the archive's situation; true when it differs from the one last logged.
bool NoteWait(const std::string& archive, std::string situation) {
  std::lock_guard lock(mu);
  auto [it, added] = waits.try_emplace(archive);
  it->second.pass = pass;
  if (!added && it->second.situation == situation) return false;
  it->second.situation = std::move(situation);
  return true;
}

}  // namespace

// Beyond its bytes, a file costs its file system some blocks of its own (extents, indirect
// blocks), and its last block is whole: a recording that just fits may still not. Sizes are at
// most INT64_MAX here, so the sum stays well inside 64 unsigned bits.
std::uint64_t Needed(std::uint64_t size) {
  constexpr std::uint64_t kBlock = 4096;
  return (size + kBlock - 1) / kBlock * kBlock + size / 1024 + 64 * kBlock;
}

bool RoomFor(std::string_view tmpl, const std::string& archive, const std::string& dir,
             std::optional<std::uint64_t> size, std::uint64_t written) {
  // Tar headers and zip central directories always give one; without it nothing bounds what
  // the entry writes.
  if (!size) trisk::Raise("the archive declares no size for the recording");
  const platform::FileSystemSpace space = trisk::Check(platform::SpaceOf(dir));
  // A file system without a size (ramfs, a tmpfs without a limit) has nothing to judge by: a
  // write that finds it full tells.
  if (space.total == 0) return true;
  const auto total = static_cast<std::uint64_t>(space.total);
  // Where the size follows other data, a recording larger than it now may fit later: it waits.
  if (space.fixed && *size > total) {
    trisk::Raise(
        trisk::Errorf("recording of %d bytes is larger than the file system of %s (%d bytes)",
                      *size, dir, space.total));
  }
  // Each origin of a camera archive replaces the one before, and so takes its place on disk;
  // but each is written out whole first, and a sparse or deflated archive of a hundred origins
  // would write the disk a hundred times over. What the archive really holds it may make the
  // station write; beyond that, no more than the file system holds. total + Held stays below
  // 2^64, both being at most INT64_MAX.
  const platform::Result<platform::FileInfo> own = platform::Stat(archive);
  std::uint64_t all = 0;
  if (__builtin_add_overflow(written, *size, &all)) all = UINT64_MAX;
  if (written > 0 && all > total + Held(own)) {
    trisk::Raise(trisk::Errorf(
        "recordings of %d bytes in all are larger than the file system of %s (%d bytes)", all, dir,
        space.total));
  }
  const std::uint64_t needed = Needed(*size);
  if (const std::uint64_t most = MostEverFree(own, dir, space); space.fixed && needed > most) {
    trisk::Raise(trisk::Errorf(
        "recording of %d bytes can never fit in %s: it needs %d bytes there, and its file "
        "system of %d bytes never has more than %d free for it",
        *size, dir, needed, space.total, most));
  }
  if (needed <= static_cast<std::uint64_t>(space.free)) return true;
  // A size that moves with other data is no news of the archive's.
  const std::string situation = space.fixed ? platform::Sprintf("%s %d %d", dir, space.total, *size)
                                            : platform::Sprintf("%s %d", dir, *size);
  if (NoteWait(archive, situation)) {
    logInfo(tmpl, "bn", BaseName(archive), "err",
            trisk::Errorf("no room for a recording of %d bytes in %s (%d bytes free); it waits "
                          "in the queue",
                          *size, dir, space.free));
  }
  return false;
}

void ForgetWait(const std::string& archive) {
  std::lock_guard lock(mu);
  waits.erase(archive);
}

void BeginQueuePass() {
  std::lock_guard lock(mu);
  ++pass;
}

void EndQueuePass() {
  std::lock_guard lock(mu);
  std::erase_if(waits, [](const auto& w) { return w.second.pass != pass; });
}

}  // namespace station
