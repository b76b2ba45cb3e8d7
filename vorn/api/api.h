#ifndef VORN_API_API_H_
#define VORN_API_API_H_

// An endpoint: one path pattern and a handler per HTTP method ("*" for any method).
// Built at start-up (New, WithHandlers) and registered with vorn::Register; afterwards only
// read, and ServeHTTP runs on many connection threads at once. The one-time set-up at the
// first request is guarded by init_.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // The argument step of the pipeline: collects the request's values into `set` through
  // `h`'s declared parameters. nullopt when the arguments are valid; otherwise the reply to
  // send instead of running any action: 400 for a parameter that fails (message: the first
  // failure, data: the second or ""), 500 for an unreadable body (data: func, method, uri).
  // `set` must carry the request's printer. Raises nothing of its own.
  std::optional<internal::Reply> parseArgs(platform::http::Request& r, const handler::Handler& h,
                                           arg::Args& set) const;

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
