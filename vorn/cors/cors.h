#ifndef VORN_CORS_CORS_H_
#define VORN_CORS_CORS_H_

// Cross-origin policies applied by every endpoint before its handler runs.

#include <functional>

#include "platform/http/http.h"

namespace vorn::cors {

// A policy: sets response headers for the request and may answer it (a preflight).
using Handler =
    std::function<void(platform::http::ResponseWriter&, const platform::http::Request&)>;

// Allows every origin: for a request with a non-empty "Origin" it echoes that origin with
// credentials, the usual methods and headers and "Vary: Origin"; an "OPTIONS" request with an
// origin is answered 204 with no body. Requests without "Origin" are left untouched.
Handler AllowAll();

// Sets the policy that endpoints without one of their own adopt at their first request. Call
// once at start-up, before serving; not synchronised with readers.
void SetGlobalPolicy(Handler policy);

// The global policy (empty until set).
const Handler& GlobalPolicy();

}  // namespace vorn::cors

#endif  // VORN_CORS_CORS_H_
