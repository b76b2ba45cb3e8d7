#ifndef STATION_SCANNER_H_
#define STATION_SCANNER_H_

// The queue scanner: files what the upload protocol has committed to the queue directory.
//
// Threads: one worker (started by startFileReceiver) runs procFile for the life of the process.
// It first removes the temporary files that stations which ended left behind, then waits 30 s,
// runs a pass, and waits 30 s again after each pass ends, so passes never overlap. A pass takes the
// queue's files in ascending byte order of their names, leaves files younger than 60 s alone (the
// packet worker may still be writing them; a time in the future is young), and hands ".tar" files
// to procCameraFile and ".zip" files to procAcousticFile, one at a time on this same worker;
// every other file is deleted. Sub-directories are never touched.
//
// Ownership: the packet worker makes files appear in the queue directory (by rename, or writes
// its assembly files in place); once a file is 60 s old the scanner owns it and deletes it, files
// it away or sets it aside. The age rule is the hand-over, but a sender may upload a name again
// at any time: its file is then renamed over the one the scanner works on. Filing acts on an
// archive's name only while it still holds the file it judged (storage.h), so the newer file
// stays queued for a later pass.

#include <stop_token>

namespace station {

// The scanner worker's body. Returns only when `stop` is requested (the station never does).
void procFile(std::stop_token stop = {});

// Starts the scanner worker (procFile) for the life of the process; startFileReceiver calls it
// as its third worker. Later calls do nothing: two scanners would take the same files.
void StartQueueScanner();

// One pass over the queue directory. A failure to list it or to read a file's information ends
// the pass; it is reported by the pass's trap.
void ScanQueue();

}  // namespace station

#endif  // STATION_SCANNER_H_
