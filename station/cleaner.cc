#include "station/cleaner.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/worker.h"
#include "station/config.h"
#include "trisk/trisk.h"

namespace station {

namespace {

constexpr std::chrono::seconds kPause{60};
constexpr char kPartPattern[] = "*.part_*";

}  // namespace

std::chrono::system_clock::duration CleanupAge(std::int64_t hours) {
  using Duration = std::chrono::system_clock::duration;
  constexpr std::int64_t kMaxHours =
      std::chrono::duration_cast<std::chrono::hours>(Duration::max()).count();
  // A limit the clock cannot hold becomes the longest it can: parts are then kept longer than
  // asked, never removed younger.
  if (hours > kMaxHours) return Duration::max();
  return std::chrono::hours(hours);
}

std::chrono::system_clock::time_point CleanupCutoff(std::chrono::system_clock::time_point now,
                                                    std::int64_t hours) {
  using TimePoint = std::chrono::system_clock::time_point;
  const std::chrono::system_clock::duration age = CleanupAge(hours);
  // Subtracted from now, an age reaching past the clock's earliest time would wrap (or land on
  // a time a part of 1700 lies before); that earliest time, which no modification time lies
  // before, keeps every part instead.
  if (platform::TimeSince(TimePoint::min(), now) <= age) return TimePoint::min();
  return now - age;
}

void CleanParts(std::chrono::system_clock::time_point cutoff) {
  trisk::Catch([&] {
    const platform::Result<std::vector<std::string>> names =
        platform::Glob(cfg.WorkDir, kPartPattern);
    if (!names.ok()) return;  // nothing to clean this time
    std::int64_t count = 0;
    for (const std::string& name : *names) {
      const platform::Result<platform::FileInfo> info =
          platform::Stat(platform::JoinPath(cfg.WorkDir, name));
      if (!info.ok() || !(info->mtime < cutoff)) continue;
      const platform::Status st = platform::Remove(platform::JoinPath(cfg.WorkDir, name));
      const double age = std::chrono::duration<double, std::ratio<3600>>(
                             platform::TimeSince(info->mtime, std::chrono::system_clock::now()))
                             .count();
      const trisk::Error err = st.ok() ? trisk::Error() : trisk::Error::New(st.error());
      logDebug("cleaned '{{file}}' (age: {{age}}h)", "file", name, "age", age, "err", err);
      if (st.ok()) ++count;
    }
    if (count > 0) {
      logInfo("cleaned {{count}} expired file parts in {{dir}}", "count", count, "dir",
              cfg.WorkDir);
    }
  });
}

void startCleaner(std::stop_token stop) {
  // Each step traps its own failures (no memory for a log entry or a listing), so the passes
  // go on whatever one of them met.
  trisk::Catch(
      [] { logInfo("File cleaner started (cleanup interval: {{hours}}h)", "hours", cfg.CleanUp); });
  while (platform::SleepFor(stop, kPause)) {
    CleanParts(CleanupCutoff(std::chrono::system_clock::now(), cfg.CleanUp));
  }
}

}  // namespace station
