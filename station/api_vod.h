#ifndef STATION_API_VOD_H_
#define STATION_API_VOD_H_

// The video-on-demand control endpoints: GET "/api/vod" (the camera list), DELETE "/api/vod"
// (stop every stream) and GET "/api/vod/{id}" (start the camera of a node). Their actions run
// on the HTTP threads and act on the process-wide settings `cfg`.

namespace station {

// Registers the two endpoints on the default router, "/api/vod" first. Call once, before
// serving; not thread-safe.
void RegisterVodAPI();

}  // namespace station

#endif  // STATION_API_VOD_H_
