#ifndef VORN_API_API_H_
#define VORN_API_API_H_

// An endpoint: one path pattern and a handler per HTTP method ("*" for any method).
// Built at start-up (New, WithHandlers) and registered with vorn::Register; afterwards only
// read, and ServeHTTP runs on many connection threads at once. The one-time set-up at the
// first request is guarded by init_.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/cors/cors.h"
#include "vorn/endpoint.h"
#include "vorn/handler/handler.h"

namespace vorn::api {

class API final : public vorn::API, public std::enable_shared_from_this<API> {
 public:
  // Use New.
  explicit API(std::string pattern);

  // Stores each handler under its method; a later one replaces an earlier one.
  template <class... H>
  std::shared_ptr<API> WithHandlers(H&&... handlers) {
    (Store(handler::Handler(std::forward<H>(handlers))), ...);
    return shared_from_this();
  }

  const std::string& Endpoint() const override { return endPoint_; }
  nlohmann::json Spec() const override;
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;

  // The names of the pattern's path arguments, in pattern order.
  const std::vector<std::string>& PathArgs() const { return pathArgs_; }
  const std::map<std::string, handler::Handler>& Handlers() const { return handlers_; }

 private:
  void Store(handler::Handler h);

  cors::Handler corsProc_;                            // set at most once, under init_
  std::map<std::string, handler::Handler> handlers_;  // read-only after start-up
  std::string endPoint_;
  std::vector<std::string> pathArgs_;
  std::once_flag init_;
  bool rawJSON_ = false;  // nothing sets it yet
};

// A new endpoint for `pattern` ("/" is put in front when missing) with no handlers.
std::shared_ptr<API> New(std::string_view pattern);

}  // namespace vorn::api

#endif  // VORN_API_API_H_
