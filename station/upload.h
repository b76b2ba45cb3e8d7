#ifndef STATION_UPLOAD_H_
#define STATION_UPLOAD_H_

// The server side of the UDP upload protocol: probe, query, chunk and commit.
//
// Threads: one packet worker (procPacket) takes the records of the packet queue in arrival
// order and handles each completely before the next, so every protocol step of every sender
// runs one at a time and no lock is needed between steps. It keeps no upload state in memory:
// an upload's state is its files in the upload directory (cfg.WorkDir: part files) and the
// queue directory (cfg.queueDir: queued file, assembly file, failed-upload marker), so a
// restart resumes where the files left off.
// Ownership: the handling of a datagram owns its record; its finisher gives the buffer back to
// the pool before the reply, if any, goes out on the record's socket.
// Ordering with other workers: files appear under their final names only by a rename from a
// temporary name, so the queue scanner never sees a half-written queued file; a queued file is
// on disk (fsync) before the rename that queues it, and the part files go only after that
// rename; those a station killed in between left behind go at the next start, before the
// receiver serves. A commit that finds the station's disk full keeps them for the same commit
// sent again. The file cleaner may delete part files at any time; the next query reports them
// as missing.

#include <string>
#include <string_view>

#include "station/fserve.h"

namespace station {

// Removes the part files of every name whose committed file waits in the queue directory: a
// commit whose station was killed after it queued the file, while it removed the parts, left
// them behind, and a query would find the upload partial again. Call before the packet worker
// runs; failures are ignored.
void RemovePartsOfQueuedFiles();

// The packet worker: handles every record of the queue, one after another, until the queue is
// retired and empty (the service never retires it).
void procPacket(PacketQueue& queue);

// Handles one datagram completely: parse, the protocol step, the reply, and the buffer given
// back to the pool. Failures are trapped and reported here; nothing escapes.
void HandleDatagram(data rec);

// The file name of an encoded name: empty when shorter than 16 bytes (a probe), otherwise the
// first 16 bytes as 32 lower-case hexadecimal digits followed by the remaining bytes as they
// are.
std::string decFn(std::string_view encoded);

// The reverse of decFn for a name of at least 32 characters whose first 32 are hexadecimal
// digits of either case; raises otherwise.
std::string encFn(std::string_view name);

// Whether a file name may be used as one path component and in a part-file pattern: not "." or
// "..", and none of "/", a zero byte, "*", "?", "[" or "\" in it.
bool IsPlainName(std::string_view name);

// Whether a plain name ends the way the files another name keeps do: in ".tmp" or ".err" (an
// assembly file or failed-upload marker in the queue directory) or in ".part_" and digits (a
// part file). Such a name would answer with, overwrite or remove the other name's files.
bool NamesAnotherUploadsFile(std::string_view name);

}  // namespace station

#endif  // STATION_UPLOAD_H_
