#ifndef ZELK_BASE_H_
#define ZELK_BASE_H_

// Log calls: a message template with named placeholders ("cleaned {{count}} files in {{dir}}")
// followed by alternating keys and values. A pair that fills a placeholder goes into the
// message; the other pairs are written below it, sorted by key. Values are rendered when the
// call is made (references and byte lists when the entry is written).
//
// Reserved keys: "trace" ("0", "1" or "2": call stack depth of this entry, then removed),
// "callstack" (set by the log step), "!BADKEY" (holds a key argument that was not a text),
// "basename" (the log file's name, read and removed by the rotating file handler).
//
//   auto log_info = zelk::NewLogger();
//   log_info("CRC mismatch: file={{file}}, expect={{expect}}", "file", name,
//            "expect", zelk::Hex32{crc});

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/result.h"
#include "zelk/attrs.h"
#include "zelk/value.h"

namespace zelk {

// A logging function. Cheap to copy; calls from many threads at once are safe, since the fixed
// attributes are only read.
class LogFunc {
 public:
  LogFunc() = default;
  LogFunc(std::shared_ptr<const Attrs> fixed, bool debug_only)
      : fixed_(std::move(fixed)), debug_only_(debug_only) {}

  template <class... Args>
  void operator()(std::string_view tmpl, const Args&... args) const;

 private:
  void Call(std::string_view tmpl, std::span<const Value> args) const;

  std::shared_ptr<const Attrs> fixed_;
  bool debug_only_ = false;
};

// A logging function whose fixed attributes are parsed (and rendered) now from args.
template <class... Args>
LogFunc NewLogger(const Args&... args);

// As NewLogger, but each call returns at once unless the debug switch is on at that moment.
template <class... Args>
LogFunc NewDebugger(const Args&... args);

// Sets the debug switch. Meant for start-up, before workers log.
void Debug(bool on);

// Compiles the placeholder pattern of message templates now, so that no log call under a
// shortage is the first to need it. Meant for start-up; a failure names the pattern.
platform::Status PreparePatterns();

// Sets the default call-stack depth of entries: 0 none, 1 the innermost frame, 2 all; above 2
// counts as 2. Meant for start-up.
void Trace(uint8_t level);

namespace internal {
bool DebugOn();
std::shared_ptr<const Attrs> FixedAttrs(std::span<const Value> args);
}  // namespace internal

template <class... Args>
void LogFunc::operator()(std::string_view tmpl, const Args&... args) const {
  if (debug_only_ && !internal::DebugOn()) return;
  const std::array<Value, sizeof...(Args)> values{Value(args)...};
  Call(tmpl, values);
}

template <class... Args>
LogFunc NewLogger(const Args&... args) {
  const std::array<Value, sizeof...(Args)> values{Value(args)...};
  return LogFunc(internal::FixedAttrs(values), false);
}

template <class... Args>
LogFunc NewDebugger(const Args&... args) {
  const std::array<Value, sizeof...(Args)> values{Value(args)...};
  return LogFunc(internal::FixedAttrs(values), true);
}

}  // namespace zelk

#endif  // ZELK_BASE_H_
