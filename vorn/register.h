#ifndef VORN_REGISTER_H_
#define VORN_REGISTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "vorn/endpoint.h"

namespace vorn {

// Registers `api` under its pattern on each router in order (the default router when none is
// given) and records it in the endpoint registry. A pattern ending in "/?" stands for two:
// "/x/?" registers "/x/" and then "/x". A pattern the router refuses (repeated, conflicting)
// throws std::invalid_argument from the router. Call at start-up, before serving.
void Register(const std::shared_ptr<API>& api,
              const std::vector<platform::http::Router*>& routers = {});

namespace internal {
// The endpoint recorded under `pattern`, or nullptr. Thread-safe.
std::shared_ptr<API> RegisteredEndpoint(std::string_view pattern);
}  // namespace internal

}  // namespace vorn

#endif  // VORN_REGISTER_H_
