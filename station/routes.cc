#include "station/routes.h"

namespace station {

// Every endpoint of the station is registered from here, so the full route table is known
// before the listener opens. There are none yet.
void RegisterRoutes() {}

}  // namespace station
