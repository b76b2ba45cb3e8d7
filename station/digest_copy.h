#ifndef STATION_DIGEST_COPY_H_
#define STATION_DIGEST_COPY_H_

// Copying a stream into a file while taking its MD5, with the hashing of large pieces on a
// helper thread so that hashing a piece overlaps writing it and reading the next: filing a large
// clip then costs about as much as hashing it. Small pieces are hashed on the calling thread:
// handing them over would cost more than it saves, and an archive of many small entries must
// cost what its bytes cost.
//
// Threads: the calling thread reads and writes; each thread that copies has one helper thread,
// started at its first large piece and kept for the thread's life (not one per copy). The
// piece buffers are the calling thread's too, made once and reused by every copy. Two buffers
// alternate; a buffer is refilled only after the helper has finished with it. Raises from the
// reader or the writer reach the caller after the helper has let go of the copy.

#include <string>

#include "platform/fs.h"
#include "station/manifest.h"

namespace station {

// Copies everything `read` gives into `out`, handing the written bytes to the disk as it goes
// (the caller still syncs). Raises the reader's or the writer's error.
void CopyStream(const ReadFn& read, platform::File& out);

// As CopyStream, and returns the 32 lowercase hexadecimal digits of
// its MD5. Raises the reader's or the writer's error.
std::string CopyWithMd5(const ReadFn& read, platform::File& out);

}  // namespace station

#endif  // STATION_DIGEST_COPY_H_
