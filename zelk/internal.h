#ifndef ZELK_INTERNAL_H_
#define ZELK_INTERNAL_H_

// Shared by the files of zelk and by its tests; not for other libraries.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trisk/trisk.h"
#include "zelk/attrs.h"
#include "zelk/item.h"
#include "zelk/value.h"

namespace zelk::internal {

// Process-wide switches. Set at start-up, read by every log call without a lock, hence atomic
// (relaxed: they order nothing else).
extern std::atomic<bool> g_debug;
extern std::atomic<uint8_t> g_trace_level;

bool DebugOn();

// Cleans a text into one or more printable lines: trailing white space and line ends dropped,
// CRLF and CR read as LF, other white space read as one space, unprintable characters removed,
// invalid UTF-8 read as U+FFFD. An empty text gives one empty line.
std::vector<std::string> strs(std::string_view text);
// Whether strs would return text itself as its one line: printable ASCII without a trailing
// space. Most texts are; they need no decoding at all.
bool AlreadyClean(std::string_view text);
// strs as an attribute value: one line as a text, several as a list.
AttrValue Cleaned(std::string_view text);

// Builds a new map from base (may be null) and alternating key/value arguments.
Attrs parse(const Attrs* base, std::span<const Value> args);

// The log step: fills placeholders, applies the trace level, builds the entry and hands it to
// the handler slot (standard error while it is empty). Takes attrs as the entry's own.
void log(std::string_view tmpl, Attrs attrs);

// Replaces the handler slot and returns the previous occupant. h must stay alive while it is in
// the slot; the slot never owns it.
Handler* SetHandler(Handler* h);

// Reports err on standard error with the call trace; false when err is none. The trace is
// that of `raised` when the error was raised (the frames captured at the raise), else the
// frames active at the call.
// Never throws: without memory for the report, the text alone is written.
bool onErr(const trisk::Error& err, const platform::StackTrace& raised = {}) noexcept;

// Text forms shared by the renderers.
// v in decimal, zero-padded to width characters as printf's "%0*ld" does.
void AppendZeroPadded(std::string* out, long v, int width);
void AppendFloat(std::string* out, double d);
void AppendRfc3339(std::string* out, int64_t unix_nanos);
std::string DurationText(int64_t nanos);
void AppendHexDump(std::string* out, std::string_view bytes, std::string_view indent);

}  // namespace zelk::internal

#endif  // ZELK_INTERNAL_H_
