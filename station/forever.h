#ifndef STATION_FOREVER_H_
#define STATION_FOREVER_H_

// The station's long-lived workers. They have no stop operation and run for the life of the
// process, which ends by exiting: their owners are never destroyed.

#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/worker.h"
#include "trisk/catch.h"

namespace station {

// Starts fn as a worker of its own, named `name`, for the life of the process. The worker's
// loops trap their own failures; this trap is the last one, so that nothing fn throws (memory
// running out where no inner trap stands) ends the process. Throws as platform::Worker's
// constructor when no thread can be had.
inline void StartForever(std::string name, std::function<void(std::stop_token)> fn) {
  new platform::Worker(std::move(name), trisk::Trapped(std::move(fn)));
}

}  // namespace station

#endif  // STATION_FOREVER_H_
