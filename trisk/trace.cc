#include <new>
#include <string_view>

#include "trisk/trisk.h"

namespace trisk {
namespace {

// Trisk's own frames are named after this namespace; fixed when the program is built.
constexpr std::string_view kOwnPrefixes[] = {"trisk::"};

}  // namespace

// Both give the entries that could be made: a trace that runs out of memory part-way is cut
// there rather than thrown out of the report that asked for it.
std::vector<std::string> TraceEntries(const platform::StackTrace& trace) {
  std::vector<std::string> entries;
  try {
    std::vector<platform::Frame> frames =
        platform::FilterFrames(platform::Symbolize(trace), kOwnPrefixes);
    entries.reserve(frames.size());
    for (const platform::Frame& f : frames) entries.push_back(platform::FrameEntry(f));
  } catch (const std::bad_alloc&) {
  }
  return entries;
}

[[gnu::noinline]] std::vector<std::string> Trace() {
  std::vector<std::string> entries;
  try {
    std::vector<platform::Frame> frames = platform::Symbolize(platform::StackTrace::Capture());
    // The first frames are this function (possibly with inlined helpers); the caller's frames
    // follow, and the caller is not listed either.
    std::size_t k = 0;
    while (k < frames.size() && frames[k].function != "trisk::Trace") ++k;
    if (k < frames.size()) ++k;  // Trace itself
    if (k < frames.size()) ++k;  // its direct caller
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(k));
    frames = platform::FilterFrames(std::move(frames), kOwnPrefixes);
    entries.reserve(frames.size());
    for (const platform::Frame& f : frames) entries.push_back(platform::FrameEntry(f));
  } catch (const std::bad_alloc&) {
  }
  return entries;
}

}  // namespace trisk
