#include <string_view>

#include "trisk/trisk.h"

namespace trisk {
namespace {

// Trisk's own frames are named after this namespace; fixed when the program is built.
constexpr std::string_view kOwnPrefixes[] = {"trisk::"};

}  // namespace

std::vector<std::string> TraceEntries(const platform::StackTrace& trace) {
  std::vector<platform::Frame> frames =
      platform::FilterFrames(platform::Symbolize(trace), kOwnPrefixes);
  std::vector<std::string> entries;
  entries.reserve(frames.size());
  for (const platform::Frame& f : frames) entries.push_back(platform::FrameEntry(f));
  return entries;
}

[[gnu::noinline]] std::vector<std::string> Trace() {
  std::vector<platform::Frame> frames = platform::Symbolize(platform::StackTrace::Capture());
  // The first frames are this function (possibly with inlined helpers); the caller's frames
  // follow, and the caller is not listed either.
  std::size_t k = 0;
  while (k < frames.size() && frames[k].function != "trisk::Trace") ++k;
  if (k < frames.size()) ++k;  // Trace itself
  if (k < frames.size()) ++k;  // its direct caller
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(k));
  frames = platform::FilterFrames(std::move(frames), kOwnPrefixes);
  std::vector<std::string> entries;
  entries.reserve(frames.size());
  for (const platform::Frame& f : frames) entries.push_back(platform::FrameEntry(f));
  return entries;
}

}  // namespace trisk
