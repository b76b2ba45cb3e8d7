#include "station/api_vod.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "station/config.h"
#include "vorn/api/api.h"
#include "vorn/handler/handler.h"
#include "vorn/param/param.h"
#include "vorn/register.h"
#include "vorn/reply.h"

namespace station {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// The cameras in settings order, with the connected flags as they are now. The members keep
// the record's field order: node, name, url, conn.
vorn::ActionResult handleVodList(vorn::arg::Args&, ResponseWriter&, Request&) {
  // A list that cannot be built for lack of memory is taken apart on the way out.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const platform::DismantleOnExit list_teardown(list);
  for (const CameraInfo& c : cfg.Pipe.Cameras) {
    nlohmann::ordered_json camera = nlohmann::ordered_json::object();
    const platform::DismantleOnExit camera_teardown(camera);
    camera["node"] = c.Node;
    camera["name"] = c.Name;
    camera["url"] = c.URL;
    camera["conn"] = c.Conn.load();
    list.push_back(std::move(camera));
  }
  return vorn::Reply(200).WithOrderedData(std::move(list));
}

vorn::ActionResult handleVodStart(vorn::arg::Args& args, ResponseWriter&, Request&) {
  return cfg.Pipe.FetchCamera(vorn::arg::Get<std::int64_t>(args, "id"));
}

// Rozize must let go of the kept link first: while it cannot, the stream stays as it is.
vorn::ActionResult handleVodStop(vorn::arg::Args&, ResponseWriter&, Request&) {
  if (trisk::Error err = cfg.rozize.releaseLink()) {
    return vorn::Reply(500).WithHelp("%s", err.Text());
  }
  cfg.Pipe.StopAllVODStreams(true);
  return vorn::Reply(200);
}

}  // namespace

void RegisterVodAPI() {
  vorn::Register(
      vorn::api::New("/api/vod")
          ->WithHandlers(
              vorn::handler::GET().WithHelp("获取摄像头列表").WithActions(handleVodList),
              vorn::handler::DELETE().WithHelp("终止所有VOD流").WithActions(handleVodStop)));
  vorn::Register(vorn::api::New("/api/vod/{id}")
                     ->WithHandlers(vorn::handler::GET()
                                        .WithHelp("启动摄像头流")
                                        .WithParams(vorn::param::New<std::int64_t>("id"))
                                        .WithActions(handleVodStart)));
}

}  // namespace station
