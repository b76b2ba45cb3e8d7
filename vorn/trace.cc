#include "vorn/trace.h"

#include <pthread.h>
#include <re2/re2.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "platform/pool.h"
#include "vorn/internal/patterns.h"

namespace vorn {
namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

platform::Pool<TraceContext>& ThePool() { return platform::Pool<TraceContext>::Instance(); }

struct Hooks {
  std::mutex mu;
  TraceExitHook exit_hook;         // guarded by mu
  internal::TraceSampler sampler;  // guarded by mu; empty: the default sampler
  // Whether exit_hook and sampler are set; stored under mu, read without it. Every request
  // thread would otherwise contend for mu twice just to copy functions that are usually
  // empty, so requests take mu only when there is something to copy.
  std::atomic<bool> has_exit_hook{false};
  std::atomic<bool> has_sampler{false};
};

Hooks& TheHooks() {
  static Hooks* const h = new Hooks;
  return *h;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Fills `buf` from the kernel's secure source. A kernel without getrandom falls back to
// /dev/urandom and, failing that, to a seeded pseudo-random generator: a trace start must
// never fail, and these ids are correlation tokens, not secrets.
void DrawFromKernel(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == n) return;
  if (std::FILE* f = std::fopen("/dev/urandom", "rbe")) {
    got += std::fread(buf + got, 1, n - got, f);
    std::fclose(f);
  }
  if (got == n) return;
  thread_local std::mt19937_64 gen(std::random_device{}());
  for (; got < n; ++got) buf[got] = static_cast<unsigned char>(gen());
}

// Bumped in the child of a fork, so that the child never hands out bytes its parent had
// already drawn and may also hand out.
std::atomic<unsigned> fork_epoch{0};

// A system call per id dominated the cost of a trace start, so each thread draws a block
// from the kernel and hands it out in order. Owned by its thread.
struct RandomBlock {
  unsigned char bytes[256];
  std::size_t used = sizeof bytes;  // bytes[used..] are not handed out yet
  unsigned epoch = 0;               // fork_epoch when bytes were drawn
};

thread_local RandomBlock random_block;

void SecureRandom(unsigned char* buf, std::size_t n) {
  static const bool fork_hook = [] {
    return ::pthread_atfork(nullptr, nullptr,
                            [] { fork_epoch.fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  RandomBlock& b = random_block;
  if (!fork_hook || n > sizeof b.bytes) {
    DrawFromKernel(buf, n);
    return;
  }
  const unsigned epoch = fork_epoch.load(std::memory_order_relaxed);
  if (sizeof b.bytes - b.used < n || b.epoch != epoch) {
    DrawFromKernel(b.bytes, sizeof b.bytes);
    b.used = 0;
    b.epoch = epoch;
  }
  std::memcpy(buf, b.bytes + b.used, n);
  b.used += n;
}

void AppendHex(const unsigned char* bytes, std::size_t n, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
}

}  // namespace

std::string traceState::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const orderedPair*> pairs;
  pairs.reserve(tss_.size());
  for (const auto& [key, pair] : tss_) pairs.push_back(&pair);
  std::sort(pairs.begin(), pairs.end(),
            [](const orderedPair* a, const orderedPair* b) { return a->ord > b->ord; });
  std::string out;
  for (const orderedPair* p : pairs) {
    if (!out.empty()) out += ',';
    out += p->key + "=" + p->val;
  }
  return out;
}

void traceState::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  tss_.clear();
  max_ = 0;
}

void TraceContext::reset() {
  Service = nullptr;
  Reply.reset();
  Args = nullptr;
  Attrs.clear();
  states.Reset();
  TraceId.clear();
  SpanId.clear();
  ParentSpanId.clear();
  StartTime = 0;
  EndTime = 0;
  Flags = 0;
}

void TraceContext::End(const std::function<void(TraceContext&)>& fn) {
  EndTime = NowNanos();
  // Recycles the context however fn leaves, a raise included.
  struct Recycle {
    TraceContext* c;
    ~Recycle() {
      c->reset();
      ThePool().Put(c);
    }
  } recycle{this};
  if (fn) fn(*this);
}

std::string generateW3CId(std::size_t n) {
  unsigned char buf[64];
  std::string out;
  out.reserve(2 * n);
  while (n > 0) {
    const std::size_t chunk = std::min(n, sizeof buf);
    SecureRandom(buf, chunk);
    AppendHex(buf, chunk, out);
    n -= chunk;
  }
  return out;
}

TraceContext* newTraceContext(std::string_view traceparent, std::string_view name,
                              std::uint8_t flags) {
  constexpr std::size_t kTraceIdBytes = 16;
  constexpr std::size_t kSpanIdBytes = 8;
  TraceContext* c = ThePool().Take();
  std::string trace_id, parent, flag_digits;
  // A fresh trace needs both ids: one draw from the kernel instead of two.
  unsigned char drawn[kTraceIdBytes + kSpanIdBytes];
  const unsigned char* span_bytes = drawn + kTraceIdBytes;
  if (RE2::FullMatch(traceparent, internal::TraceparentPattern(), &trace_id, &parent, &flag_digits)) {
    c->TraceId = Lower(std::move(trace_id));
    c->ParentSpanId = Lower(std::move(parent));
    c->Flags = static_cast<std::uint8_t>(HexDigit(flag_digits[0]) * 16 + HexDigit(flag_digits[1]));
    SecureRandom(drawn + kTraceIdBytes, kSpanIdBytes);
  } else {
    SecureRandom(drawn, sizeof drawn);
    c->TraceId.reserve(2 * kTraceIdBytes);
    AppendHex(drawn, kTraceIdBytes, c->TraceId);
    c->Flags = flags;
  }
  c->SpanId.reserve(2 * kSpanIdBytes);
  AppendHex(span_bytes, kSpanIdBytes, c->SpanId);
  c->SpanName = std::string(name);
  c->StartTime = NowNanos();
  return c;
}

TraceContext* ApiOnEnter(platform::http::Request& r, std::string_view route) {
  internal::TraceSampler sampler;
  if (Hooks& h = TheHooks(); h.has_sampler.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(h.mu);
    sampler = h.sampler;
  }
  const int sample = sampler ? sampler() : internal::DefaultTraceSampler();
  if (sample != 0 && sample != 1) return nullptr;
  TraceContext* c = newTraceContext(r.header.Get("Traceparent"), r.method + " " + r.path,
                                    static_cast<std::uint8_t>(sample));
  c->Request = &r;
  c->Service = nullptr;
  c->Route = std::string(route);
  r.framework_state = c;
  return c;
}

void ApiOnExit(platform::http::Request& r, const std::optional<internal::Reply>& reply) {
  TraceContext* c = GetTraceContext(r);
  if (c == nullptr) return;
  r.framework_state = nullptr;
  TraceExitHook hook;
  if (Hooks& h = TheHooks(); h.has_exit_hook.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(h.mu);
    hook = h.exit_hook;
  }
  c->End([&](TraceContext& ctx) {
    ctx.Reply = reply;
    if (hook) hook(ctx);
  });
}

TraceContext* GetTraceContext(const platform::http::Request& r) {
  return static_cast<TraceContext*>(r.framework_state);
}

TraceExitHook SetTraceExitHook(TraceExitHook hook) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  std::swap(h.exit_hook, hook);
  h.has_exit_hook.store(static_cast<bool>(h.exit_hook), std::memory_order_release);
  return hook;
}

namespace internal {

TraceSampler SetTraceSampler(TraceSampler sampler) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  std::swap(h.sampler, sampler);
  h.has_sampler.store(static_cast<bool>(h.sampler), std::memory_order_release);
  return sampler;
}

int DefaultTraceSampler() {
  // One generator per thread: requests sample concurrently without sharing state.
  thread_local std::mt19937_64 gen(std::random_device{}());
  thread_local std::uniform_real_distribution<double> uniform(0.0, 1.0);
  return uniform(gen) < 0.01 ? 1 : 0;
}

}  // namespace internal
}  // namespace vorn
