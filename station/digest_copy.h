#ifndef STATION_DIGEST_COPY_H_
#define STATION_DIGEST_COPY_H_

// Copying a stream into a file while taking its MD5, with the hashing on a helper thread so that
// hashing a piece overlaps writing it and reading the next: filing a large clip then costs about
// as much as hashing it.
//
// Threads: the calling thread reads and writes; one helper thread, alive only during the call,
// hashes. Two buffers alternate between them; a buffer is refilled only after the helper has
// finished with it. Raises from the reader or the writer reach the caller after the helper
// stopped.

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
