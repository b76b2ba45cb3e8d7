#include "station/routes.h"

#include "station/api_vod.h"
#include "station/home.h"

namespace station {

// Every endpoint of the station is registered from here, so the full route table is known
// before the listener opens: the VOD control endpoints, then the player route and the VOD file
// route.
void RegisterRoutes() {
  RegisterVodAPI();
  RegisterHomeRoutes();
}

}  // namespace station
