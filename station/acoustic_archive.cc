#include "station/acoustic_archive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/archive.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "station/config.h"
#include "station/digest_copy.h"
#include "station/manifest.h"
#include "station/room.h"
#include "station/storage.h"
#include "trisk/trisk.h"

namespace station {

namespace {

constexpr std::int64_t kEntries = 2;
// Real manifests are a few hundred bytes. Read whole without a limit, one of distinct lines
// (each within the line limit) would be held in memory whatever its size, and a deflated one
// of a megabyte holds a gigabyte.
constexpr std::int64_t kManifestLimit = 64 << 10;

constexpr char kReport[] = "procAcousticFile({{bn}}): {{err}}";

// The working values of one acoustic archive, each empty until set.
struct AcousticWork {
  std::string code;  // cameraCode of the last manifest
  std::string name;  // stored file name
  OpenedArchive archive;  // the file judged, whatever its name holds meanwhile
  std::string temp;  // the last recording's temporary file; removed by the finisher on failure
  std::uint64_t written = 0;   // bytes of the recordings copied so far, in all
  bool waits = false;          // the recording found no room: the archive stays queued as it is
};

[[noreturn]] void ManifestTooLarge() {
  trisk::Raise(trisk::Errorf("MANIFEST larger than %d bytes", kManifestLimit));
}

void TakeManifest(platform::ZipReader& zip, std::int64_t i, platform::ZipEntry& entry,
                  AcousticWork& w) {
  const std::optional<std::uint64_t> declared = zip.Size(i);
  if (declared && *declared > static_cast<std::uint64_t>(kManifestLimit)) ManifestTooLarge();
  // The data may still run past what the directory declared; one byte beyond the limit tells.
  std::int64_t total = 0;
  const platform::Result<std::map<std::string, std::string>> m =
      ReadManifest([&](char* buf, std::size_t n) -> platform::Result<std::size_t> {
        if (total > kManifestLimit) return std::size_t{0};  // judged below
        n = std::min<std::size_t>(n, static_cast<std::size_t>(kManifestLimit + 1 - total));
        const platform::Result<std::size_t> got = entry.Read(buf, n);
        if (got.ok()) total += static_cast<std::int64_t>(*got);
        return got;
      });
  if (total > kManifestLimit) ManifestTooLarge();
  if (!m.ok()) trisk::Raise(m.error());
  auto get = [&](const std::string& key) {
    const auto it = m->find(key);
    return it != m->end() ? it->second : std::string();
  };
  if (get("device_type") != "acoustic") trisk::Raise("device_type must be 'acoustic'");
  if (get("file_type") != "audio") trisk::Raise("file_type must be 'audio'");
  w.code = get("cameraCode");
  if (w.code.empty()) trisk::Raise("cameraCode is empty");
  const platform::Result<std::string> name = RecordingName(get("date"), get("time"));
  if (!name.ok()) trisk::Raise(platform::Sprintf("invalid date/time (%s)", name.error()));
  w.name = *name + ".wav";
}

// Copies entry i into a temporary file of TMPDIR; false, with nothing written, when there is
// no room for it now there or in the storage directory it is then put into.
bool CopyRecording(const std::string& path, const std::string& storage, platform::ZipReader& zip,
                   std::int64_t i, AcousticWork& w) {
  // Only the last recording counts; an earlier one's copy would otherwise stay behind, and its
  // room is this one's.
  if (!w.temp.empty()) (void)platform::Remove(w.temp);
  w.temp.clear();
  const std::optional<std::uint64_t> size = zip.Size(i);
  if (!RoomFor(kReport, path, TempDir(), size, w.written) ||
      !RoomFor(kReport, path, storage, size, w.written)) {
    return false;
  }
  w.written += *size;  // declared, or RoomFor had raised
  platform::File tmp = CreateTempFile(TempDir());
  w.temp = tmp.path();
  platform::ZipEntry entry = trisk::Check(zip.OpenEntry(i));
  CopyStream([&](char* buf, std::size_t n) { return entry.Read(buf, n); }, tmp);
  (void)entry.Close();
  trisk::Check(tmp.Close());
  return true;
}

void FileAcousticArchive(const std::string& path, AcousticWork& w) {
  const std::string storage = StorageDirOf(path);
  w.archive = OpenArchive(path);
  platform::ZipReader zip = trisk::Check(platform::ZipReader::Open(w.archive.file));
  // Manifests stay open until the processor ends; declared after zip, they close before it.
  std::vector<platform::ZipEntry> manifests;
  if (zip.Count() != kEntries) trisk::Raise("acoustic zip file must have exactly 2 files");
  for (std::int64_t i = 0; i < zip.Count(); ++i) {
    const std::string name = trisk::Check(zip.Name(i));
    if (name == "MANIFEST") {
      manifests.push_back(trisk::Check(zip.OpenEntry(i)));
      TakeManifest(zip, i, manifests.back(), w);
    } else if (platform::ToLower(FileExt(name)) == ".wav") {
      if (!CopyRecording(path, storage, zip, i, w)) {
        w.waits = true;
        return;
      }
    } else {
      trisk::Raise("invalid file: " + name);
    }
  }
  if (w.code.empty()) trisk::Raise("missing MANIFEST");
  const std::string folder = MakeCameraFolder(storage, "cameraCode", w.code);
  const std::string target = platform::JoinPath(folder, w.name);
  logInfo("处理声学文件: {{file}} -> {{targetPath}}", "file", path, "targetPath", target);
  PlaceFile(w.temp, target);
}

}  // namespace

void procAcousticFile(const std::string& path) {
  AcousticWork w;
  trisk::Catch(
      [&](trisk::Error err) {
        if (!err && w.waits) return err;  // left queued; RoomFor told why
        return FinishArchive(kReport, path, w.archive, w.temp, std::move(err));
      },
      [&] { FileAcousticArchive(path, w); });
}

}  // namespace station
