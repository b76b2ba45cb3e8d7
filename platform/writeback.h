#ifndef PLATFORM_WRITEBACK_H_
#define PLATFORM_WRITEBACK_H_

// Early write-back of a file being written: the kernel starts writing a written range to disk
// without the caller waiting, so a later fsync (File::Sync) finds little left to do. Only a
// hint for speed; durability still comes from the fsync. Thread-safe as the call is.

#include <cstdint>

#include "platform/fs.h"

namespace platform {

// Starts writing bytes [offset, offset + length) of f to disk (sync_file_range with
// SYNC_FILE_RANGE_WRITE); failures are ignored, the fsync reports real ones.
void StartWriteback(const File& f, std::int64_t offset, std::int64_t length);

}  // namespace platform

#endif  // PLATFORM_WRITEBACK_H_
