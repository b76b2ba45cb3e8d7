#include "vorn/api/api.h"

namespace vorn::api {

// The request pipeline is not wired in yet: answer honestly that nothing is served here.
void API::ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& /*r*/) {
  platform::http::Error(w, "Not Implemented", 501);
}

}  // namespace vorn::api
