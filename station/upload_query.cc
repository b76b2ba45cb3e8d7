// Query: the state of one file name, answered from its files alone.

#include <cstdint>
#include <vector>

#include "platform/fs.h"
#include "station/config.h"
#include "station/upload.h"
#include "station/upload_internal.h"

namespace station::internal {

namespace {

// Encoded size of the reply's entries: 2 + length per value (the set without its marker).
std::int64_t EntriesSize(const nemb::Prop& reply) {
  return static_cast<std::int64_t>(reply.Size()) - 2;
}

bool Exists(const std::string& path) { return platform::Lstat(path).ok(); }

}  // namespace

// The groups come from the gaps between held numbers, so the cost follows the number of part
// files, not the highest chunk number; the bytes are those of a walk from 1 to the highest.
void AddMissing(nemb::Prop& reply, std::span<const std::int64_t> held, std::int64_t mtu) {
  std::int64_t next = 1;  // the lowest number not yet known to be held
  for (const std::int64_t h : held) {
    if (h > next) {
      const std::int64_t first = next;
      const std::int64_t last = h - 1;
      if (first == last) {
        if (EntriesSize(reply) + 6 > mtu) return;
        nemb::Set(reply, tagMissing, nemb::Int{first});
      } else {
        if (EntriesSize(reply) + 10 > mtu) return;
        const auto range =
            static_cast<std::uint64_t>(first) << 32 | static_cast<std::uint64_t>(last);
        nemb::Set(reply, tagMissingRange, range);
      }
    }
    next = h + 1;
  }
}

void Query(const UploadFiles& f, nemb::Prop& reply) {
  nemb::Set(reply, tagFile, encFn(f.name));
  if (Exists(f.queued)) {
    nemb::Set(reply, tagStatus, statusComplete);
    return;
  }
  if (Exists(f.marker)) {
    logInfo("Cleaning up failed upload for file: {{file}}", "file", f.name);
    RemoveQuietly(f.marker);
    RemoveParts(f.name);
    nemb::Set(reply, tagStatus, statusNew);
    return;
  }
  const std::vector<std::string> parts = ListParts(f.name);
  if (parts.empty()) {
    nemb::Set(reply, tagStatus, statusNew);
    return;
  }
  nemb::Set(reply, tagStatus, statusPartial);
  const std::vector<std::int64_t> held = HeldChunks(parts);
  nemb::Set(reply, tagMaxChunk, nemb::Int{held.empty() ? 0 : held.back()});
  AddMissing(reply, held, cfg.MTU);
}

}  // namespace station::internal
