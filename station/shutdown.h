#ifndef STATION_SHUTDOWN_H_
#define STATION_SHUTDOWN_H_

// The orderly end of the station: the only taker of SIGTERM and SIGINT.
//
// Threads: main blocks both signals before any thread starts, so every thread inherits the
// mask and a signal ends nothing by itself; the shutdown worker (one, started by the pipeline
// supervisor) takes the first of them with sigwait, stops the pipeline's two processes
// (SIGTERM, 1 s, SIGKILL) and ends the process with status 0. Later signals stay pending and
// change nothing. Camera pullers and other workers are left as they are.
// Shared state: it reads the pipeline's ppid/fpid and process handles, which the supervisor
// writes (atomics; see station/pipeline.h), afresh at every step.

#include "station/pipeline.h"

namespace station {

// Blocks SIGTERM and SIGINT on the calling thread; call first in main, before any thread.
void BlockShutdownSignals();

// Starts the shutdown worker for the pipeline p, which must live for the rest of the process.
void StartShutdown(Pipeline& p);

}  // namespace station

#endif  // STATION_SHUTDOWN_H_
