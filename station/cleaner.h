#ifndef STATION_CLEANER_H_
#define STATION_CLEANER_H_

// The file cleaner: removes upload parts ("*.part_*" in the upload directory, temporary parts
// included) that were last modified more than `cleanup` hours ago, chunks of uploads that were
// never committed.
//
// Threads: one worker started by main runs startCleaner for the life of the process: a pass a
// minute, each 60 s after the previous one ended. It shares the upload directory with the
// packet worker without a lock; a part removed under a live upload only makes that upload's
// commit fail, and the age limit keeps the cleaner off live uploads.

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace station {

// The cleaner worker's body. Returns only when `stop` is requested (the station never does).
void startCleaner(std::stop_token stop = {});

// One pass: removes the parts modified before `cutoff`, logging each removal and, when any was
// removed, their count.
void CleanParts(std::chrono::system_clock::time_point cutoff);

// The age limit of `hours`, clamped to the largest the clock can subtract.
std::chrono::system_clock::duration CleanupAge(std::int64_t hours);

// The cutoff of a pass at `now` with the age limit `hours`: now - hours, or the clock's earliest
// time when that lies before it (no part is then old enough).
std::chrono::system_clock::time_point CleanupCutoff(std::chrono::system_clock::time_point now,
                                                    std::int64_t hours);

}  // namespace station

#endif  // STATION_CLEANER_H_
