/*
 * Registers endpoints on HTTP routers and keeps a process-wide map from each registered pattern to
 * its endpoint, which RegisteredEndpoint reads under the same lock. Register expands a trailing
 * "/?" into two patterns, hands each to every target router, and records each in the map.
 */
#include "vorn/register.h"

#include <map>
#include <mutex>

namespace vorn {
namespace {

// Written at start-up only; the lock keeps a late registration from racing a reader.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<API>, std::less<>> endpoints;  // guarded by mu
};

Registry& TheRegistry() {
  // Allocated once and never deleted, so the registry stays usable however late during process
  // exit it is reached.
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace

void Register(const std::shared_ptr<API>& api,
              const std::vector<platform::http::Router*>& routers) {
  std::vector<platform::http::Router*> targets = routers;
  if (targets.empty()) targets.push_back(&platform::http::DefaultRouter());
  const std::string& pattern = api->Endpoint();
  std::vector<std::string> patterns;
  // Example: "/x/?" (size 4) yields "/x/" by dropping one character, then "/x" by dropping two.
  if (pattern.size() >= 2 && pattern.ends_with("/?")) {
    patterns.push_back(pattern.substr(0, pattern.size() - 1));
    patterns.push_back(pattern.substr(0, pattern.size() - 2));
  } else {
    patterns.push_back(pattern);
  }
  Registry& reg = TheRegistry();
  for (const std::string& p : patterns) {
    // A router that refuses the pattern throws here, before this pattern is recorded in the
    // registry.
    for (platform::http::Router* router : targets) router->Handle(p, api);
    std::lock_guard<std::mutex> lock(reg.mu);
    // Assignment rather than insert: a later registration of the same pattern replaces the
    // recorded endpoint.
    reg.endpoints[p] = api;
  }
}

namespace internal {

std::shared_ptr<API> RegisteredEndpoint(std::string_view pattern) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.endpoints.find(pattern);
  return it == reg.endpoints.end() ? nullptr : it->second;
}

}  // namespace internal
}  // namespace vorn
