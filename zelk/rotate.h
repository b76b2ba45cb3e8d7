#ifndef ZELK_ROTATE_H_
#define ZELK_ROTATE_H_

// Rotating log files.
//
// Each entry goes to <dir>/<name>, name from the entry's "basename" attribute (default "log").
// Once a live file holds split bytes or more it is renamed to <name>.YYYYMMDD_hhmmss (local
// time) and the next entry of that name starts a new file. The housekeeper thread then gzips
// every rotated file of that name (level 1) and deletes the oldest archives until keep - 1
// remain. Failures are reported on standard error ("ERROR: zelk: ...") and never reach the
// code that logged.
//
// Threads: the logging threads call Emit, which lays out the entry text on the calling thread
// and then runs the file work under one lock per handler (open, write, size check, rename). One
// housekeeper thread per handler compresses and prunes without that lock; it touches rotated files
// and archives only, never a live file. A logging thread never waits for compression.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "trisk/trisk.h"
#include "zelk/item.h"

namespace zelk {

// Makes a rotating file handler over dir (made absolute, created with missing parents, 0777
// before the umask) and starts its housekeeper. split <= 0 means 10485760, keep <= 0 means 10.
// Destroying the handler finishes the queued housekeeping and joins the housekeeper.
std::pair<std::unique_ptr<Handler>, trisk::Error> RotatedHandler(std::string_view dir,
                                                                 int64_t split, int64_t keep);

}  // namespace zelk

#endif  // ZELK_ROTATE_H_
