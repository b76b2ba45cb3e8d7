#include "station/storage.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <utility>

#include "platform/format.h"
#include "platform/path.h"
#include "station/config.h"
#include "station/digest_copy.h"
#include "trisk/trisk.h"

namespace station {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kTempMode = 0600;
constexpr char kTempPrefix[] = "revevaz-temp-";
// Seconds from 1970-01-01 00:00:00 UTC to 2000-01-01 00:00:00 UTC+8.
constexpr std::int64_t kShootEpoch = 946656000;
// Attempts at a fresh temporary name before giving up; a clash is rare, a full folder is not.
constexpr int kTempAttempts = 10000;

std::uint32_t RandomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

bool IsCrossDevice(const std::string& error) {
  return error.ends_with(": " + platform::ErrnoText(EXDEV));
}

// Removes a file when it goes out of scope unless it was kept. A failure then raises on
// through it to the archive's trap, which reports it once, with the frames of the raise.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (!path_.empty()) (void)platform::Remove(path_);
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// The cross-file-system road of PlaceFile: the bytes of `temp` go into a temporary file of
// target's folder, flushed and renamed there; temp goes once the copy is in place.
void CopyIntoPlace(platform::File& temp, const std::string& target) {
  platform::File copy = CreateTempFile(platform::DirName(target));
  RemoveUnlessKept discard(copy.path());
  CopyStream([&](char* buf, std::size_t n) { return temp.Read(buf, n); }, copy);
  trisk::Check(copy.Sync());
  trisk::Check(copy.Close());
  trisk::Check(platform::Rename(copy.path(), target));
  discard.Keep();
  (void)platform::Remove(temp.path());
}

}  // namespace

std::string StorageDirOf(const std::string& archive) {
  return platform::JoinPath(platform::DirName(archive), "..");
}

std::string MakeCameraFolder(const std::string& storage, std::string_view key,
                             const std::string& id) {
  if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos || id == "." ||
      id == "..") {
    trisk::Raise(trisk::Errorf("%s %q does not name a folder", key, id));
  }
  // Recordings filed there would be taken for archives or failures and deleted or set aside.
  if (id == kQueueFolder || id == kErrorFolder) {
    trisk::Raise(trisk::Errorf("%s %q names a folder the station keeps", key, id));
  }
  const std::string folder = platform::JoinPath(storage, id);
  trisk::Check(platform::MkdirAll(folder, kFolderMode));
  return folder;
}

std::string CaptureTimeName(std::int64_t shoot_time) {
  std::time_t unix_time = 0;
  std::tm lt{};
  if (__builtin_add_overflow(shoot_time, kShootEpoch, &unix_time) ||
      localtime_r(&unix_time, &lt) == nullptr) {
    trisk::Raise(trisk::Errorf("x_shootTime %d is out of range", shoot_time));
  }
  return platform::Sprintf("%04d%02d%02d_%02d%02d%02d", std::int64_t{lt.tm_year} + 1900,
                           lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

platform::File CreateTempFile(const std::string& dir) {
  for (int i = 0;; ++i) {
    const std::string path = platform::JoinPath(dir, kTempPrefix + std::to_string(RandomNumber()));
    platform::Result<platform::File> f =
        platform::File::Open(path,
                             platform::File::kRead | platform::File::kWrite |
                                 platform::File::kCreate | platform::File::kExclusive,
                             kTempMode);
    if (f.ok()) return std::move(f).value();
    // Only a name that is taken is worth another try.
    if (i + 1 >= kTempAttempts || !platform::Exists(path)) trisk::Raise(f.error());
  }
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

void PlaceFile(const std::string& temp, const std::string& target) {
  platform::Result<platform::File> f = platform::File::Open(temp, platform::File::kRead);
  // Without the file the rename below reports what is wrong.
  if (f.ok()) trisk::Check(f->Sync());
  const platform::Status st = platform::Rename(temp, target);
  if (!st.ok()) {
    if (!f.ok() || !IsCrossDevice(st.error())) trisk::Raise(st.error());
    CopyIntoPlace(*f, target);
  }
  // The archive is deleted after this returns: the recording's name must be on disk first.
  trisk::Check(platform::SyncDir(platform::DirName(target)));
}

void SetAside(const std::string& archive) {
  (void)platform::Rename(archive, platform::JoinPath(cfg.errorDir, BaseName(archive)));
}

trisk::Error FinishArchive(std::string_view tmpl, const std::string& archive,
                           const std::string& temp, trisk::Error err) {
  if (!err) {
    (void)platform::Remove(archive);
    return err;
  }
  logInfo(tmpl, "bn", BaseName(archive), "err", err);
  SetAside(archive);
  if (!temp.empty()) (void)platform::Remove(temp);
  return err;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

std::string_view FileExt(std::string_view name) {
  for (std::size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i) {
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace station
