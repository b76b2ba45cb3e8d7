#include "station/acoustic_archive.h"

#include <cstddef>
#include <cstdint>
#include <map>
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
#include "station/storage.h"
#include "trisk/trisk.h"

namespace station {

namespace {

constexpr std::int64_t kEntries = 2;

// The working values of one acoustic archive, each empty until set.
struct AcousticWork {
  std::string code;  // cameraCode of the last manifest
  std::string name;  // stored file name
  std::string temp;  // the last recording's temporary file; removed by the finisher on failure
};

void TakeManifest(platform::ZipEntry& entry, AcousticWork& w) {
  const platform::Result<std::map<std::string, std::string>> m =
      ReadManifest([&](char* buf, std::size_t n) { return entry.Read(buf, n); });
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

void CopyRecording(platform::ZipReader& zip, std::int64_t i, AcousticWork& w) {
  platform::File tmp = CreateTempFile(TempDir());
  // Only the last recording counts; an earlier one's copy would otherwise stay behind.
  if (!w.temp.empty()) (void)platform::Remove(w.temp);
  w.temp = tmp.path();
  platform::ZipEntry entry = trisk::Check(zip.OpenEntry(i));
  CopyStream([&](char* buf, std::size_t n) { return entry.Read(buf, n); }, tmp);
  (void)entry.Close();
  trisk::Check(tmp.Close());
}

void FileAcousticArchive(const std::string& path, AcousticWork& w) {
  const std::string storage = StorageDirOf(path);
  platform::ZipReader zip = trisk::Check(platform::ZipReader::Open(path));
  // Manifests stay open until the processor ends; declared after zip, they close before it.
  std::vector<platform::ZipEntry> manifests;
  if (zip.Count() != kEntries) trisk::Raise("acoustic zip file must have exactly 2 files");
  for (std::int64_t i = 0; i < zip.Count(); ++i) {
    const std::string name = trisk::Check(zip.Name(i));
    if (name == "MANIFEST") {
      manifests.push_back(trisk::Check(zip.OpenEntry(i)));
      TakeManifest(manifests.back(), w);
    } else if (platform::ToLower(FileExt(name)) == ".wav") {
      CopyRecording(zip, i, w);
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
        return FinishArchive("procAcousticFile({{bn}}): {{err}}", path, w.temp, std::move(err));
      },
      [&] { FileAcousticArchive(path, w); });
}

}  // namespace station
