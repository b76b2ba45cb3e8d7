// Requests as a client may shape them, through the whole pipeline of an endpoint that
// declares an integer parameter: argument collection from headers, bodies of every media
// type, query string and path. Input layout: the first byte picks the method and the
// endpoint; then lines: the request target, the Content-Type, further "Name: value" header
// lines up to an empty line; the rest is the body.
//
// Properties: nothing escapes ServeHTTP, argument collection never raises (a bad request is
// an answer, never a trapped failure), and every answer is a reply document with a known code.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/url.h"
#include "vorn/api/api.h"
#include "vorn/handler/handler.h"
#include "vorn/internal/fake_response_writer.h"
#include "vorn/internal/panic.h"
#include "vorn/param/param.h"
#include "vorn/reply.h"

namespace {

vorn::ActionResult Echo(vorn::arg::Args& args, platform::http::ResponseWriter&,
                        platform::http::Request&) {
  vorn::internal::Reply reply = vorn::Reply(200);
  reply.WithData(
      nlohmann::json{{"id", vorn::arg::Get<std::int64_t>(args, "id")}, {"args", args.String()}});
  return reply;
}

struct Endpoints {
  std::shared_ptr<vorn::api::API> with_path;  // /x/{id}
  std::shared_ptr<vorn::api::API> plain;      // /post
};

const Endpoints& TheEndpoints() {
  static const Endpoints* const e = [] {
    vorn::internal::SetFailureLogHook([](const std::string& text, const auto&) {
      (void)text;
      std::abort();  // a trapped failure means collection raised
    });
    auto* out = new Endpoints;
    auto id = vorn::param::New<std::int64_t>("id");
    out->with_path = vorn::api::New("/x/{id}")->WithHandlers(
        vorn::handler::New("*").WithParams(id).WithActions(Echo));
    out->plain = vorn::api::New("/post")->WithHandlers(
        vorn::handler::New("*").WithParams(vorn::param::New<std::int64_t>("id")).WithActions(Echo));
    return out;
  }();
  return *e;
}

std::string_view NextLine(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "post"};
  const Endpoints& endpoints = TheEndpoints();
  const bool path_endpoint = (data[0] & 0x80) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  platform::http::Request r;
  r.method = kMethods[(data[0] & 0x7f) % std::size(kMethods)];
  r.target = std::string(NextLine(in));
  const platform::SplitTarget split = platform::SplitRequestTarget(r.target);
  r.path = path_endpoint ? "/x/id" : "/post";
  r.raw_query = std::string(split.raw_query);
  if (path_endpoint) {
    auto value = platform::PathUnescape(split.path);
    r.path_values.emplace_back("id", value.ok() ? *value : std::string(split.path));
  }
  r.header.Set("Content-Type", NextLine(in));
  for (std::string_view line = NextLine(in); !line.empty(); line = NextLine(in)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    r.header.Add(line.substr(0, colon), line.substr(colon + 1));
  }
  r.body = std::string(in);
  r.remote_addr = "127.0.0.1:1";

  vorn::testing::FakeResponseWriter w;
  (path_endpoint ? endpoints.with_path : endpoints.plain)->ServeHTTP(w, r);

  const nlohmann::json doc = nlohmann::json::parse(w.body, nullptr, false);
  if (w.status() != 200 || !doc.is_object() || !doc.contains("code")) std::abort();
  const auto code = doc["code"];
  if (code != 200 && code != 400 && code != 500) std::abort();
  return 0;
}
