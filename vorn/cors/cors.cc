/*
 * Provides the allow-all CORS policy and a single process-wide policy slot, which SetGlobalPolicy
 * replaces and GlobalPolicy reads.
 */
#include "vorn/cors/cors.h"

#include <string>

namespace vorn::cors {
namespace {

Handler& Global() {
  // Allocated once and never freed, so the slot stays valid even during static destruction.
  static Handler* const policy = new Handler;
  return *policy;
}

}  // namespace

Handler AllowAll() {
  return [](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    const std::string origin = r.header.Get("Origin");
    if (origin.empty()) return;
    platform::http::Header& h = w.header();
    h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Access-Control-Allow-Credentials", "true");
    h.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
    h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token");
    h.Set("Vary", "Origin");
    // Only a preflight is answered here; other methods just get the headers.
    if (r.method == "OPTIONS") w.WriteHeader(204);
  };
}

void SetGlobalPolicy(Handler policy) { Global() = std::move(policy); }

const Handler& GlobalPolicy() { return Global(); }

}  // namespace vorn::cors
