#ifndef PLATFORM_DESCRIPTOR_RESERVE_H_
#define PLATFORM_DESCRIPTOR_RESERVE_H_

// The descriptor reserve: the highest descriptor numbers below the soft open-file limit, kept
// for the process's own work (its log files, uploads and filing, the pipes of its children).
// Idle clients may stay for ever, so without it they could take every descriptor, and the
// process would fail at its own work while still taking connections.
//
// The kernel hands out the lowest free number, so a descriptor that lands in the reserve shows
// that every number below it was taken when it was opened. Whatever a client makes the process
// open (its connection, and the work its requests start: probes, exchanges with other services,
// the handles of processes they start) stays out of the reserve: such a descriptor is moved
// below it when a lower number is free again, and given up otherwise.
//
// The limit is read again at each check, so one changed while the process runs (prlimit(1)) is
// honoured at once; getrlimit(2) costs little beside the open that came before.
// Thread-safe.

#include "platform/fd.h"

namespace platform {

// The soft open-file limit now; 0 when there is none that a descriptor number could reach.
int OpenFileLimit();
// How many of the highest descriptor numbers below the limit are kept: 128, or a quarter of a
// small limit (50 of 200), so that clients still get most of it.
int ReservedDescriptors();
// Whether `fd` lies among the kept descriptors.
bool InDescriptorReserve(int fd);

// Gives back `fd` itself when it lies below the reserve, else a lower duplicate (close-on-exec)
// with `fd` closed. When nothing below the reserve is free, closes `fd` and returns -1 with
// errno set to EMFILE, as if the limit had been reached.
int MoveOutOfReserve(int fd);

// Marks the calling thread as one that serves a client for the rest of its life: descriptors
// opened for its requests' work stay out of the reserve (see ForClientWork).
void MarkClientThread();
// A descriptor just opened: on a thread marked by MarkClientThread, MoveOutOfReserve(fd);
// elsewhere (the process's own work) `fd` itself. A negative `fd` is given back unchanged.
int ForClientWork(int fd);
// The same for an owned descriptor: an invalid Fd when it was given up.
Fd ForClientWork(Fd fd);

}  // namespace platform

#endif  // PLATFORM_DESCRIPTOR_RESERVE_H_
