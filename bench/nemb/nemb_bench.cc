// Reading and writing a typical upload datagram: a chunk request of 1400 bytes (operation,
// 20-byte file name, chunk number, CRC, then the chunk's bytes as trailing data). The anchor is
// a plain copy of the same 1400 bytes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "nemb/props.h"

#if defined(__GNUC__) && !defined(__clang__)
// GCC pairs the replaced operator new with free() below and warns; both sides are ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts heap allocations, so each benchmark can report how many one datagram costs.
std::atomic<int64_t> g_allocs{0};

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Reports heap allocations per iteration of the state's loop.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(g_allocs.load()) {}
  ~AllocCounter() {
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  int64_t start_;
};

constexpr size_t kDatagram = 1400;
constexpr size_t kMaxDatagram = 1472;

nemb::Prop ChunkRequest() {
  std::string name(16, '\x5a');
  name += ".tar";
  nemb::Prop p;
  nemb::Set(p, 1, uint8_t{1});
  nemb::Set(p, 2, name);
  nemb::Set(p, 3, nemb::Int{1234});
  nemb::Set(p, 4, uint32_t{0xcbf43926});
  return p;
}

// Header entries plus 00 00 00 00, so the chunk fills the rest of the datagram.
size_t ChunkLen() { return kDatagram - (ChunkRequest().Size() - 2) - 4; }

std::vector<uint8_t> Datagram() {
  const std::vector<uint8_t> chunk(ChunkLen(), 0xa5);
  nemb::Written w = nemb::Props{ChunkRequest()}.SerializeTo({}, std::span<const uint8_t>(chunk));
  return std::vector<uint8_t>(w.bytes().begin(), w.bytes().end());
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> in = Datagram();
  std::vector<uint8_t> out(kMaxDatagram);
  AllocCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_Memcpy);

void BM_Parse(benchmark::State& state) {
  const std::vector<uint8_t> in = Datagram();
  if (in.size() != kDatagram) state.SkipWithError("datagram is not 1400 bytes");
  AllocCounter allocs(state);
  for (auto _ : state) {
    nemb::ParseResult r = nemb::Parse(in);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_Parse);

// What the packet worker does with a chunk: parse, then read the request set's tags.
void BM_ParseAndRead(benchmark::State& state) {
  const std::vector<uint8_t> in = Datagram();
  AllocCounter allocs(state);
  for (auto _ : state) {
    nemb::ParseResult r = nemb::Parse(in);
    const nemb::Prop& req = r.props[0];
    benchmark::DoNotOptimize(req.Uint8(1));
    benchmark::DoNotOptimize(req.Get(2));
    benchmark::DoNotOptimize(req.Int(3));
    benchmark::DoNotOptimize(req.Uint32(4));
    benchmark::DoNotOptimize(r.trailing.size());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_ParseAndRead);

// Writing into a reused datagram buffer: no allocation.
void BM_SerializeToBuffer(benchmark::State& state) {
  const nemb::Props list{ChunkRequest()};
  const std::vector<uint8_t> chunk(ChunkLen(), 0xa5);
  std::vector<uint8_t> buf(kMaxDatagram);
  AllocCounter allocs(state);
  for (auto _ : state) {
    nemb::Written w = list.SerializeTo(buf, std::span<const uint8_t>(chunk));
    benchmark::DoNotOptimize(w.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kDatagram);
}
BENCHMARK(BM_SerializeToBuffer);

// Writing without a buffer: one allocation of the exact size.
void BM_SerializeAllocating(benchmark::State& state) {
  const nemb::Props list{ChunkRequest()};
  const std::vector<uint8_t> chunk(ChunkLen(), 0xa5);
  AllocCounter allocs(state);
  for (auto _ : state) {
    nemb::Written w = list.SerializeTo({}, std::span<const uint8_t>(chunk));
    benchmark::DoNotOptimize(w.data());
  }
  state.SetBytesProcessed(state.iterations() * kDatagram);
}
BENCHMARK(BM_SerializeAllocating);

}  // namespace

BENCHMARK_MAIN();
