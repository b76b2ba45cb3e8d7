// The process-wide state of the trap reports. The writer and the level are atomics so that
// any thread may read them without a lock; they are written at start-up only.

#include "trisk/trisk.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>

namespace trisk {
namespace {

constexpr std::uint8_t kConsoleTraceLevel = 1;

// Until SetLogWriter runs, reports go to standard error at the console level. A null writer
// with g_writer_set false means "standard error", so that no other static's initialisation
// order matters.
constinit std::atomic<platform::Writer*> g_writer{nullptr};
constinit std::atomic<bool> g_writer_set{false};
constinit std::atomic<std::uint8_t> g_trace_level{kConsoleTraceLevel};

platform::Writer* CurrentWriter() {
  if (!g_writer_set.load(std::memory_order_acquire)) return &platform::Stderr();
  return g_writer.load(std::memory_order_acquire);
}

const std::string& EmptyText() {
  static const std::string* const empty = new std::string();
  return *empty;
}

// What a trap writes when even its report cannot be made.
constexpr std::string_view kNoMemoryReport = "std::bad_alloc\n";

// Made while the process starts (below), never destroyed: threads may trap until the end.
const Error& MakeNoMemoryError() {
  static const Error* const error = new Error(Error::New(std::bad_alloc().what(), ENOMEM));
  return *error;
}
[[maybe_unused]] const Error& g_no_memory = MakeNoMemoryError();

}  // namespace

Error Error::New(std::string text, int errnum) {
  Error e;
  e.value_ = std::make_shared<const Value>(Value{std::move(text), errnum});
  return e;
}

const std::string& Error::Text() const { return value_ ? value_->text : EmptyText(); }

void SetLogWriter(platform::Writer* w) {
  std::uint8_t level = 2;
  if (w == nullptr) {
    level = 0;
  } else if (w == &platform::Stdout() || w == &platform::Stderr()) {
    level = kConsoleTraceLevel;
  }
  g_writer.store(w, std::memory_order_release);
  g_trace_level.store(level, std::memory_order_release);
  g_writer_set.store(true, std::memory_order_release);
}

int TraceLevel() { return g_trace_level.load(std::memory_order_acquire); }

namespace internal {

void Throw(Error error) { throw Raised(std::move(error), platform::StackTrace::Capture()); }

void WriteLog(std::string text) {
  platform::Writer* w = CurrentWriter();
  if (w == nullptr) return;
  if (text.empty() || text.back() != '\n') text += '\n';
  w->Write(text);
}

void Report(const Error& error, const platform::StackTrace& frames) noexcept {
  const int level = TraceLevel();
  if (level == 0) return;
  // A report must not fail the trap that makes it: whatever runs out on the way (memory for
  // the trace or the text, the log's own resources) costs the trace lines, then the report,
  // never the caller.
  try {
    std::string report = error.Text();
    report += '\n';
    if (level > 1) {
      std::size_t whole = report.size();  // up to the last whole line
      try {
        for (const std::string& entry : TraceEntries(frames)) {
          report += "- ";
          report += entry;
          report += '\n';
          whole = report.size();
        }
      } catch (const std::bad_alloc&) {  // the entries that fitted are listed
        report.resize(whole);
      }
    }
    // Written as it stands: an error text is never read as a format.
    WriteLog(std::move(report));
    return;
  } catch (...) {  // NOLINT: told below by the report made in advance
  }
  // Memory ran out for the report (or for the log writer's work on it): the fixed text needs
  // none of its own. A writer that cannot take even that drops it.
  try {
    if (platform::Writer* w = CurrentWriter()) w->Write(kNoMemoryReport);
  } catch (...) {  // NOLINT: nothing is left to tell
  }
}

const Error& NoMemoryError() noexcept { return MakeNoMemoryError(); }

Error ForeignError(const std::exception& e) noexcept {
  const bool no_memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
  const std::string_view what = e.what();
  if (no_memory && what == NoMemoryError().Text()) return NoMemoryError();
  try {
    return Error::New(std::string(what), no_memory ? ENOMEM : 0);
  } catch (...) {  // NOLINT: no memory for the text
    return NoMemoryError();
  }
}

Error TextError(const char* text) noexcept {
  try {
    return Error::New(text);
  } catch (...) {  // NOLINT: no memory for the text
    return NoMemoryError();
  }
}

Error UnknownError() noexcept {
  try {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return Error::New("trisk: raised value of type " +
                      (type != nullptr ? platform::DemangledName(*type) : std::string("unknown")));
  } catch (...) {  // NOLINT: no memory for the text
    return NoMemoryError();
  }
}

}  // namespace internal
}  // namespace trisk
