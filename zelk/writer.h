#ifndef ZELK_WRITER_H_
#define ZELK_WRITER_H_

// A byte sink that logs each completed line as one entry with fixed attributes; for the output
// of child processes and for trap reports. Lines never carry a call stack ("trace" is "0").
//
// A line longer than kMaxLine bytes is logged in pieces of at most that size, so a stream that
// never ends a line cannot grow memory without bound. An unterminated tail is logged only when
// a later write ends its line; there is no flush.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "zelk/attrs.h"
#include "zelk/value.h"

namespace zelk {

// Thread-safe: writes are serialised, and the lines of one write are logged together, in
// order, never interleaved with another write's lines. Lock order: this writer, then the
// handler's lock.
class Writer final : public platform::Writer {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  Writer(Attrs arg, bool dbg) : arg_(std::move(arg)), dbg_(dbg) {}

  // Always takes every byte.
  std::size_t Write(std::string_view bytes) override;

 private:
  void LogLine(std::string_view line);

  const Attrs arg_;  // fixed; "trace" is always "0"
  const bool dbg_;   // log only while the debug switch is on
  std::mutex mu_;
  std::string buf_;  // guarded by mu_: the unterminated tail, at most kMaxLine bytes
};

namespace internal {
std::shared_ptr<Writer> newWriter(bool dbg, std::span<const Value> args);
}  // namespace internal

// A writer whose entries carry the attributes of args (alternating keys and values, rendered
// now), plus "trace" = "0" whatever args say. With dbg, lines are dropped while the debug
// switch is off.
template <class... Args>
std::shared_ptr<Writer> NewWriter(bool dbg, const Args&... args) {
  const std::array<Value, sizeof...(Args)> values{Value(args)...};
  return internal::newWriter(dbg, values);
}

}  // namespace zelk

#endif  // ZELK_WRITER_H_
