#include "platform/testing/capturers.h"

#include <array>
#include <utility>

namespace capturers {
namespace {

// Each stores its own number first, so no two bodies are alike and none are folded into one.
volatile std::size_t captured_by = 0;

template <std::size_t N>
[[gnu::noinline]] platform::StackTrace Capture() {
  captured_by = N;
  return platform::StackTrace::Capture();
}

template <std::size_t... Ns>
constexpr std::array<platform::StackTrace (*)(), sizeof...(Ns)> Table(std::index_sequence<Ns...>) {
  return {&Capture<Ns>...};
}

constexpr auto kTable = Table(std::make_index_sequence<kCapturers>());

}  // namespace

platform::StackTrace CaptureAt(std::size_t n) { return kTable[n](); }

std::string CapturerName(std::size_t n) {
  return "capturers::(anonymous namespace)::Capture<" + std::to_string(n) + ">";
}

}  // namespace capturers
