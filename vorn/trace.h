#ifndef VORN_TRACE_H_
#define VORN_TRACE_H_

// Request tracing in the manner of W3C Trace Context. Every request that reaches a handler
// gets a TraceContext (ApiOnEnter): the trace id of an incoming "Traceparent" or a new one, a
// span id of its own, the caller's span id, flags, a span name and start/end times. The
// pipeline ends it with ApiOnExit as the last step of the request; the ended context is
// offered to the trace exit hook (none is installed by the service) and goes back to a pool.
// Nothing of a context is sent to clients or logged.
//
// A request's context travels with the request itself, in Request::framework_state, which
// vorn owns while it serves the request.
//
// Thread-safety: the pool, the sampler and the exit hook are safe for concurrent use. A
// TraceContext belongs to one request at a time and is not thread-safe itself, except its
// trace state, which has its own lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "vorn/arg/args.h"
#include "vorn/internal/reply.h"

namespace vorn {

// A description of the service that traces could be exported with; the service sets none.
struct ServiceInfo {
  std::string Name;
  std::string Address;
  std::string Version;
  std::string Environ;
};

struct orderedPair {
  std::string key;
  std::string val;
  std::uint16_t ord = 0;
};

// An ordered set of key/value pairs, the list form of the W3C "tracestate" header.
// Thread-safe: every access takes mu_.
class traceState {
 public:
  // "k1=v1,k2=v2", pairs ordered by their order number, highest first; "" with no pairs.
  std::string String() const;
  // Empties the set, keeping the map's storage where it can, and resets the order counter.
  void Reset();

 private:
  friend class TraceContext;
  mutable std::mutex mu_;
  std::map<std::string, orderedPair> tss_;  // guarded by mu_
  std::uint16_t max_ = 0;                   // guarded by mu_: the order counter
};

class TraceContext {
 public:
  TraceContext() = default;
  TraceContext(const TraceContext&) = delete;
  TraceContext& operator=(const TraceContext&) = delete;

  // Stamps EndTime, calls `fn` with the context (when given), then in every case (also
  // when `fn` raised, which then goes on to the caller) resets the context and puts it back
  // into the pool. The caller must not use the context afterwards.
  void End(const std::function<void(TraceContext&)>& fn);

  const ServiceInfo* Service = nullptr;
  std::map<std::string, std::string> Attrs;
  platform::http::Request* Request = nullptr;
  std::optional<internal::Reply> Reply;  // the reply the request ended with
  arg::Args* Args = nullptr;             // the argument set after a successful collection
  std::string Route;                     // the endpoint's path pattern
  std::string SpanId;                    // 16 lower-case hexadecimal digits
  std::string SpanName;                  // "GET /api/vod/7"
  std::string TraceId;                   // 32 lower-case hexadecimal digits
  std::string ParentSpanId;              // 16 digits from the caller, or empty
  traceState states;
  std::int64_t StartTime = 0;  // nanoseconds since the Unix epoch
  std::int64_t EndTime = 0;
  std::uint8_t Flags = 0;

 private:
  void reset();
};

// Starts the trace of `r`: asks the sampler (0 or 1 become the flags; anything else means
// "not traced" and gives nullptr), makes the context from the "Traceparent" header and
// attaches it to `r` (its framework_state), which must stay alive until ApiOnExit. Never
// raises.
TraceContext* ApiOnEnter(platform::http::Request& r, std::string_view route);

// Ends the trace of `r` with its final reply (nullopt when it has none): the context
// takes the reply, the exit hook (if any) sees it, and it goes back to the pool; `r` no
// longer carries it. Nothing when `r` has no context. What the hook raises goes on to the
// caller, after the context is back in the pool.
void ApiOnExit(platform::http::Request& r, const std::optional<internal::Reply>& reply);

// The context attached to `r`, or nullptr.
TraceContext* GetTraceContext(const platform::http::Request& r);

// A context from the pool: ids and flags from `traceparent` when it is a valid version-00
// header (ids lower-cased, a new span id), otherwise a new trace id and `flags`.
TraceContext* newTraceContext(std::string_view traceparent, std::string_view name,
                              std::uint8_t flags);

// 2n lower-case hexadecimal digits made from n bytes of the secure random source.
std::string generateW3CId(std::size_t n);

// The hook that sees every ended context. Set it before serving; nullptr removes it.
// Returns the previous hook.
using TraceExitHook = std::function<void(TraceContext&)>;
TraceExitHook SetTraceExitHook(TraceExitHook hook);

namespace internal {
// The sampler: 1 for about one request in 100, else 0. Replaceable for tests; returns the
// previous one.
using TraceSampler = std::function<int()>;
TraceSampler SetTraceSampler(TraceSampler sampler);
int DefaultTraceSampler();
}  // namespace internal

}  // namespace vorn

#endif  // VORN_TRACE_H_
