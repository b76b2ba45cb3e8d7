// The process-wide state of the trap reports. The writer and the level are atomics so that
// any thread may read them without a lock; they are written at start-up only.

#include "trisk/trisk.h"

#include <atomic>
#include <cstdint>
#include <new>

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
  } catch (...) {  // NOLINT: nothing is left to tell
  }
}

Error ForeignError(const std::exception& e) { return Error::New(e.what()); }

Error UnknownError() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return Error::New("trisk: raised value of type " +
                    (type != nullptr ? platform::DemangledName(*type) : std::string("unknown")));
}

}  // namespace internal
}  // namespace trisk
