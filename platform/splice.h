#ifndef PLATFORM_SPLICE_H_
#define PLATFORM_SPLICE_H_

// Moving a byte stream from one descriptor to another inside the kernel: splice(2) between
// pipes, so a stream of raw video frames crosses the station without passing through user
// space. Where the kernel refuses splice for a pair of descriptors, the copy goes on with
// read(2) and write(2).
//
// Stateless and thread-safe; each call blocks its thread until the stream ends, fails or is
// stopped.

#include "platform/fd.h"
#include "platform/result.h"

namespace platform {

// Moves bytes from `from` to `to` until `from` reports its end (success) or a transfer fails:
// "write: broken pipe" when `to` is a pipe nobody reads any more, "read: <reason>",
// "write: <reason>" or "splice: <reason>" otherwise. SIGPIPE is held off the calling thread
// for the length of the call, so a vanished reader fails the copy instead of ending the
// process. Bytes already taken from `from` when a write fails are lost. As with a read
// followed by a write, the end of `from` comes first: a stream that has ended with nothing
// left to move is a success even when `to` has lost its reader meanwhile.
Status CopyStream(const Fd& from, const Fd& to);

// As above, and the copy also ends, with success, once `stop` turns readable (the other end
// of a pipe closed, for one): the end of `from` or of `to` may never come while some other
// process holds it open. One transfer more is tried after the stop, so a failure that is
// already there (a reader gone) is still reported. Between two descriptors that are neither
// of them a pipe, the stop is seen only between reads.
Status CopyStream(const Fd& from, const Fd& to, const Fd& stop);

}  // namespace platform

#endif  // PLATFORM_SPLICE_H_
