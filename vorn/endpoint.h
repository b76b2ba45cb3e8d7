#ifndef VORN_ENDPOINT_H_
#define VORN_ENDPOINT_H_

#include <nlohmann/json.hpp>
#include <string>

#include "platform/http/http.h"

namespace vorn {

// Anything that can be registered on a router: an HTTP handler that knows its pattern.
// Implementations are built at start-up and only read afterwards; ServeHTTP is called from
// many connection threads at once.
class API : public platform::http::Handler {
 public:
  // The path pattern, always beginning with "/".
  virtual const std::string& Endpoint() const = 0;
  // A description of the endpoint.
  virtual nlohmann::json Spec() const = 0;
};

}  // namespace vorn

#endif  // VORN_ENDPOINT_H_
