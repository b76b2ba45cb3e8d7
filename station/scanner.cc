#include "station/scanner.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "platform/worker.h"
#include "station/acoustic_archive.h"
#include "station/camera_archive.h"
#include "station/config.h"
#include "station/forever.h"
#include "station/room.h"
#include "station/storage.h"
#include "trisk/trisk.h"

namespace station {

namespace {

constexpr std::chrono::seconds kPause{30};
// Younger files may still be written by the packet worker.
constexpr std::chrono::seconds kMinAge{60};

void TakeQueueFile(const platform::FileInfo& entry) {
  const std::string path = platform::JoinPath(cfg.queueDir, entry.name);
  const platform::FileInfo info = trisk::Check(platform::Lstat(path));
  // Saturated, so that a time far in the future stays in the future.
  if (platform::TimeSince(info.mtime, std::chrono::system_clock::now()) < kMinAge) return;
  const std::string ext = platform::ToLower(FileExt(entry.name));
  if ((ext == ".tar" || ext == ".zip") && SetAsideAgain(path, info)) return;
  if (ext == ".tar") {
    procCameraFile(path);
  } else if (ext == ".zip") {
    procAcousticFile(path);
  } else {
    logInfo("procFile: removed unsupported file '{{fn}}'", "fn", entry.name);
    (void)platform::Remove(path);
  }
}

}  // namespace

void ScanQueue() {
  trisk::Catch([] {
    const std::vector<platform::FileInfo> entries = trisk::Check(platform::ReadDir(cfg.queueDir));
    BeginQueuePass();
    for (const platform::FileInfo& entry : entries) {
      if (!entry.dir()) TakeQueueFile(entry);
    }
    // Only a pass that saw every file may tell which waits are over.
    EndQueuePass();
  });
}

void StartQueueScanner() {
  static std::once_flag once;
  std::call_once(once, [] { StartForever("procFile", procFile); });
}

void procFile(std::stop_token stop) {
  // Copies that an earlier run was filing when it was killed; this worker makes the only ones.
  trisk::Catch([] { RemoveLeftTempFiles(platform::DirName(cfg.queueDir)); });
  while (platform::SleepFor(stop, kPause)) ScanQueue();
}

}  // namespace station
