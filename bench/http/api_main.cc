// Load target for the framework benchmark: one endpoint shaped like the station's camera
// start, "/api/ping/{id}" with an integer parameter, whose action returns a small JSON reply.
// Every request runs the whole pipeline: cross-origin policy, trace, language, argument
// collection and conversion, the action and the reply document. Prints the port, then serves.

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/http/serve_loopback.h"
#include "platform/http/http.h"
#include "vorn/api/api.h"
#include "vorn/cors/cors.h"
#include "vorn/handler/handler.h"
#include "vorn/param/param.h"
#include "vorn/register.h"
#include "vorn/reply.h"

int main() {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  platform::http::Router router;
  vorn::Register(
      vorn::api::New("/api/ping/{id}")
          ->WithHandlers(vorn::handler::GET()
                             .WithParams(vorn::param::New<std::int64_t>("id"))
                             .WithActions([](vorn::arg::Args& args, ResponseWriter&, Request&) {
                               vorn::internal::Reply reply = vorn::Reply(200);
                               reply.WithData(nlohmann::json{
                                   {"node", vorn::arg::Get<std::int64_t>(args, "id")},
                                   {"name", "north feeder"},
                                   {"conn", true}});
                               reply.WithHelp("camera %d ready", 1234);
                               return vorn::ActionResult(reply);
                             })),
      {&router});
  vorn::cors::SetGlobalPolicy(vorn::cors::AllowAll());

  return ServeOnLoopback(router);
}
