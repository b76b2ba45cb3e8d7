#include "station/room.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "platform/format.h"
#include "platform/fs.h"
#include "station/config.h"
#include "station/storage.h"
#include "trisk/trisk.h"

namespace station {

namespace {

// Beyond its bytes, a file costs its file system some blocks of its own (extents, indirect
// blocks), and its last block is whole: a recording that just fits may still not.
std::int64_t Needed(std::int64_t size) {
  constexpr std::int64_t kBlock = 4096;
  const std::int64_t blocks = size / kBlock + (size % kBlock != 0 ? 1 : 0);
  return blocks * kBlock + size / 1024 + 64 * kBlock;
}

// The situation last logged for each waiting archive, by path. Entries go when the archive
// is tried or no longer exists, so the note never outgrows the queue.
std::mutex mu;
std::map<std::string, std::string> waits;  // guarded by mu

// Notes the archive's situation; true when it differs from the one last logged.
bool NoteWait(const std::string& archive, std::string situation) {
  std::lock_guard lock(mu);
  for (auto it = waits.begin(); it != waits.end();) {
    it = it->first != archive && !platform::Exists(it->first) ? waits.erase(it) : std::next(it);
  }
  auto [it, added] = waits.try_emplace(archive, situation);
  if (!added && it->second == situation) return false;
  it->second = std::move(situation);
  return true;
}

}  // namespace

bool RoomFor(std::string_view tmpl, const std::string& archive, const std::string& dir,
             std::optional<std::int64_t> size) {
  if (!size) return true;
  const platform::FileSystemSpace space = trisk::Check(platform::SpaceOf(dir));
  if (*size > space.total) {
    trisk::Raise(
        trisk::Errorf("recording of %d bytes is larger than the file system of %s (%d bytes)",
                      *size, dir, space.total));
  }
  if (std::min(Needed(*size), space.total) <= space.free) return true;
  const std::string situation = platform::Sprintf("%s %d %d", dir, space.total, *size);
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

}  // namespace station
