#ifndef STATION_ROUTES_H_
#define STATION_ROUTES_H_

namespace station {

// Registers the station's HTTP endpoints on the default router. Called once at the top of
// main, before anything is served; not thread-safe.
void RegisterRoutes();

}  // namespace station

#endif  // STATION_ROUTES_H_
