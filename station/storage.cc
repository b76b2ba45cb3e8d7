#include "station/storage.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errno_text.h"
#include "platform/format.h"
#include "platform/path.h"
#include "platform/proc_stat.h"
#include "platform/strconv.h"
#include "platform/thread_random.h"
#include "station/config.h"
#include "station/digest_copy.h"
#include "station/room.h"
#include "station/storage_internal.h"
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
  return static_cast<std::uint32_t>(platform::ThreadRandom()());
}

// The owner of a temporary file: a process, told apart by the boot it runs in, its pid
// namespace, its pid there and its start time (a later process may get the same pid).
struct Owner {
  std::string boot;  // the boot id, 32 hexadecimal digits
  std::uint64_t pidns = 0;
  std::uint64_t pid = 0;
  std::uint64_t start = 0;
};

// This station as the owner of its temporary files, and whether the /proc it sees lists the
// processes of its own pid namespace (it may be the host's, seen from a container): only then
// can it look up the owners that share that namespace.
struct Station {
  Owner owner;
  bool sees_its_namespace = false;
};

platform::Result<Station> ReadStation(internal::BootIdReader boot_id) {
  const platform::Result<std::string> boot = boot_id();
  if (!boot.ok()) return platform::Fail(boot.error(), boot.errnum());
  const platform::Result<std::uint64_t> pidns = platform::PidNamespaceId();
  if (!pidns.ok()) return platform::Fail(pidns.error(), pidns.errnum());
  const platform::Result<platform::ProcStat> self = platform::StatOf("self");
  if (!self.ok()) return platform::Fail(self.error(), self.errnum());
  const pid_t pid = ::getpid();
  return Station{{*boot, *pidns, static_cast<std::uint64_t>(pid), self->start_time},
                 self->pid == pid};
}

// The identity, read once: it does not change while the station runs.
struct Identity {
  std::mutex mu;
  internal::BootIdReader boot_id = platform::BootId;  // guarded by mu
  std::optional<platform::Result<Station>> station;   // guarded by mu; empty until read
};

Identity& TheIdentity() {
  static Identity* const identity = new Identity;  // never destroyed: workers outlive main
  return *identity;
}

const platform::Result<Station>& Self() {
  Identity& id = TheIdentity();
  const std::lock_guard lock(id.mu);
  if (!id.station) {
    id.station.emplace(ReadStation(id.boot_id));
    // Said once, here: every temporary file made from now on is named without an owner.
    if (!id.station->ok()) {
      logInfo(
          "filing: cannot read the station's identity ({{err}}); temporary files are named "
          "without it and left files are not removed",
          "err", id.station->error());
    }
  }
  return *id.station;
}

// The owner that a temporary file's name
// "revevaz-temp-<boot id>-<pid namespace>-<pid>-<start>-<n>" names, if it names one.
std::optional<Owner> OwnerOf(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return std::nullopt;
  name.remove_prefix(sizeof kTempPrefix - 1);
  std::string_view fields[5];
  for (int i = 0; i < 4; ++i) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    fields[i] = name.substr(0, dash);
    name.remove_prefix(dash + 1);
  }
  fields[4] = name;
  if (fields[0].size() != 32 ||
      fields[0].find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t numbers[4];
  for (int i = 0; i < 4; ++i) {
    const platform::Result<std::uint64_t> n = platform::ParseUint(fields[i + 1], 10, 64);
    if (!n.ok()) return std::nullopt;
    numbers[i] = *n;
  }
  return Owner{std::string(fields[0]), numbers[0], numbers[1], numbers[2]};
}

// Whether the process that made the temporary file `name` has surely ended: it ran in an
// earlier boot, or in this station's pid namespace under a pid that now runs no process or
// one that started at another time. A name without an owner (another program's, or an older
// form without the namespace) and an owner of another pid namespace decide nothing: their
// processes cannot be looked up from here. Neither can anything when this station's own
// identity or the process's entry cannot be read.
bool OwnerEnded(std::string_view name) {
  const std::optional<Owner> owner = OwnerOf(name);
  if (!owner || !Self().ok()) return false;
  const Station& self = *Self();
  if (owner->boot != self.owner.boot) return true;
  if (owner->pidns != self.owner.pidns || !self.sees_its_namespace ||
      owner->pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  const platform::Result<platform::ProcStat> st = platform::StatOf(std::to_string(owner->pid));
  if (!st.ok()) return st.errnum() == ESRCH;
  return st->start_time != owner->start;
}

void RemoveLeftIn(const std::string& dir) {
  const platform::Result<std::vector<std::string>> names =
      platform::Glob(dir, std::string(kTempPrefix) + "*");
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (!OwnerEnded(name)) continue;
    const std::string path = platform::JoinPath(dir, name);
    const platform::Result<platform::FileInfo> info = platform::Lstat(path);
    if (info.ok() && info->regular() && platform::Remove(path).ok()) {
      logDebug("removed temporary file '{{file}}' left by a station that ended", "file", path);
    }
  }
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

// The cross-file-system road of a move: the bytes of `from` go into a temporary file of
// target's folder, flushed and renamed there. `from` stays; the caller removes it.
void CopyIntoPlace(platform::File& from, const std::string& target) {
  platform::File copy = CreateTempFile(platform::DirName(target));
  RemoveUnlessKept discard(copy.path());
  CopyStream([&](char* buf, std::size_t n) { return from.Read(buf, n); }, copy);
  trisk::Check(copy.Sync());
  trisk::Check(copy.Close());
  trisk::Check(platform::Rename(copy.path(), target));
  discard.Keep();
}

// The lock under which a queue name changes hands: see storage.h.
std::mutex& QueueNames() {
  static std::mutex* const mu = new std::mutex;  // never destroyed: workers outlive main
  return *mu;
}

void BeforeNameAct(const std::string& archive) {
  if (internal::before_name_act != nullptr) internal::before_name_act(archive);
}

// The copy road of a move aside: the judged file's bytes, read from its descriptor, into the
// error directory, on disk there when this returns.
void CopyAside(OpenedArchive& judged, const std::string& target) {
  const platform::FileSystemSpace space = trisk::Check(platform::SpaceOf(cfg.errorDir));
  // Started without room, a copy would write the disk full on every pass that tries again.
  if (space.total > 0 && Needed(static_cast<std::uint64_t>(judged.info.size)) >
                             static_cast<std::uint64_t>(space.free)) {
    trisk::Raise(
        trisk::Errorf("no room for its %d bytes (%d bytes free)", judged.info.size, space.free));
  }
  trisk::Check(judged.file.Rewind());
  CopyIntoPlace(judged.file, target);
  trisk::Check(platform::SyncDir(cfg.errorDir));
}

// Moves a failed archive into the error directory: by rename, or, when the queue lies on a
// file system of its own, by a copy there, the archive removed only once the copy is on disk.
// Only the judged file goes. A newer upload that has taken the name meanwhile stays queued;
// the judged file, then linked nowhere, is copied aside from its descriptor.
void MoveAside(const std::string& archive, OpenedArchive& judged) {
  const std::string target = platform::JoinPath(cfg.errorDir, BaseName(archive));
  if (!judged.file.valid()) {
    // Its processor could not open it: nothing of it was judged but its name, which it goes
    // by. Across file systems it must be read, and what is read is what is judged.
    const platform::Status st = platform::Rename(archive, target);
    if (st.ok()) return;
    if (st.errnum() != EXDEV) trisk::Check(st);
    judged = OpenArchive(archive);
  }
  BeforeNameAct(archive);
  const platform::Result<bool> moved =
      platform::RenameIfNames(QueueNames(), archive, target, judged.info);
  if (moved.ok() && *moved) return;
  if (!moved.ok() && moved.errnum() != EXDEV) trisk::Check(moved);
  CopyAside(judged, target);
  if (moved.ok()) return;  // the name holds another file: nothing of the judged one is left
  BeforeNameAct(archive);
  (void)trisk::Check(platform::RemoveIfNames(QueueNames(), archive, judged.info));
}

// MoveAside's failure, unreported: the caller tells what became of the archive, once.
trisk::Error TryMoveAside(const std::string& archive, OpenedArchive& judged) {
  trisk::Error err;
  trisk::Catch(
      [&](trisk::Error e) {
        err = std::move(e);
        return trisk::Error();
      },
      [&] { MoveAside(archive, judged); });
  return err;
}

// The archives that could not be set aside, by path, as they were then (their lstat). Such an
// archive stays in the queue; it is not filed again while it is the same file, unchanged, only
// moved aside again.
std::mutex stuck_mu;
std::unordered_map<std::string, platform::FileInfo> stuck;  // guarded by stuck_mu

void NoteStuck(const std::string& archive, const platform::FileInfo& info) {
  std::lock_guard lock(stuck_mu);
  // The notes of archives that have left the queue since go here, so the note never holds
  // more than the queue.
  std::erase_if(stuck, [](const auto& s) { return !platform::Exists(s.first); });
  stuck[archive] = info;
}

void ForgetStuck(const std::string& archive) {
  std::lock_guard lock(stuck_mu);
  stuck.erase(archive);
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
  const platform::Result<platform::FileInfo> info = platform::Stat(folder);
  if (info.ok() && info->dir()) return folder;
  trisk::Check(platform::MkdirAll(folder, kFolderMode));
  // The archive goes once its recording is in place: the folder must outlive a power cut too.
  trisk::Check(platform::SyncDir(storage));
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

void (*internal::before_name_act)(const std::string& archive) = nullptr;

void ReadStationIdentity() { (void)Self(); }

void internal::RereadStationIdentity(BootIdReader boot_id) {
  Identity& id = TheIdentity();
  const std::lock_guard lock(id.mu);
  id.boot_id = boot_id;
  id.station.reset();
}

platform::File CreateTempFile(const std::string& dir) {
  // Without an identity the name carries the pid alone, a form no sweep ever takes for an
  // ended station's: a file left by a killed station then stays, but nothing is filed amiss
  // and no station removes the file of another that still runs.
  const platform::Result<Station>& self = Self();
  const std::string owner =
      self.ok() ? platform::Sprintf("%s-%d-%d-%d", self->owner.boot, self->owner.pidns,
                                    self->owner.pid, self->owner.start)
                : std::to_string(::getpid());
  for (int i = 0;; ++i) {
    const std::string path =
        platform::JoinPath(dir, platform::Sprintf("%s%s-%d", kTempPrefix, owner, RandomNumber()));
    platform::Result<platform::File> f =
        platform::File::Open(path,
                             platform::File::kRead | platform::File::kWrite |
                                 platform::File::kCreate | platform::File::kExclusive,
                             kTempMode);
    if (f.ok()) return std::move(f).value();
    // Only a name that is taken is worth another try.
    if (i + 1 >= kTempAttempts || !platform::Exists(path)) trisk::Check(std::move(f));
  }
}

void RemoveLeftTempFiles(const std::string& storage) {
  RemoveLeftIn(storage);
  const platform::Result<std::vector<platform::FileInfo>> entries = platform::ReadDir(storage);
  if (entries.ok()) {
    for (const platform::FileInfo& e : *entries) {
      if (e.dir()) RemoveLeftIn(platform::JoinPath(storage, e.name));
    }
  }
  RemoveLeftIn(TempDir());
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
    if (!f.ok() || st.errnum() != EXDEV) trisk::Check(st);
    CopyIntoPlace(*f, target);
    (void)platform::Remove(temp);
  }
  // The archive is deleted after this returns: the recording's name must be on disk first.
  trisk::Check(platform::SyncDir(platform::DirName(target)));
}

platform::Status QueueRename(const std::string& from, const std::string& queued) {
  return platform::RenameHolding(QueueNames(), from, queued);
}

OpenedArchive OpenArchive(const std::string& path) {
  OpenedArchive a;
  a.file = trisk::Check(platform::File::Open(path, platform::File::kRead));
  a.info = trisk::Check(a.file.Stat());
  return a;
}

void SetAside(std::string_view tmpl, const std::string& archive, OpenedArchive& judged) {
  // As the queue scanner will find it.
  const platform::Result<platform::FileInfo> info =
      judged.file.valid() ? platform::Result<platform::FileInfo>(judged.info)
                          : platform::Lstat(archive);
  const trisk::Error err = TryMoveAside(archive, judged);
  // An archive that is gone needs no note.
  if (!err || !info.ok()) return;
  const platform::Result<platform::FileInfo> now = platform::Lstat(archive);
  const bool replaced = now.ok() && !platform::SameFile(*now, *info);
  trisk::Catch([&] {
    logInfo(tmpl, "bn", BaseName(archive), "err",
            replaced ? trisk::Errorf("cannot set it aside in %s (%s); a newer upload of that "
                                     "name has taken its place in the queue",
                                     cfg.errorDir, err)
                     : trisk::Errorf("cannot set it aside in %s (%s); it stays in the queue and "
                                     "is not filed again",
                                     cfg.errorDir, err));
  });
  // The newer upload is news, to be filed.
  if (!replaced) NoteStuck(archive, *info);
}

bool SetAsideAgain(const std::string& archive, const platform::FileInfo& info) {
  {
    std::lock_guard lock(stuck_mu);
    const auto it = stuck.find(archive);
    if (it == stuck.end()) return false;
    // Another file of that name, or the same one written again: news to be filed.
    if (!platform::SameFile(it->second, info) || it->second.size != info.size ||
        it->second.mtime != info.mtime) {
      stuck.erase(it);
      return false;
    }
  }
  // The noted file itself is moved, read from here on through its descriptor; a newer upload
  // that has taken the name since the scanner looked is news.
  OpenedArchive judged;
  platform::Result<platform::File> f = platform::File::Open(archive, platform::File::kRead);
  if (f.ok()) {
    const platform::Result<platform::FileInfo> now = f->Stat();
    if (now.ok() && !platform::SameFile(*now, info)) {
      ForgetStuck(archive);
      return false;
    }
    if (now.ok()) judged = {std::move(*f), *now};
  }
  if (!TryMoveAside(archive, judged)) ForgetStuck(archive);
  return true;
}

trisk::Error FinishArchive(std::string_view tmpl, const std::string& archive, OpenedArchive& judged,
                           const std::string& temp, trisk::Error err) {
  ForgetWait(archive);
  if (!err) {
    // A newer upload that has taken the name meanwhile stays, to be filed at a later pass.
    BeforeNameAct(archive);
    (void)platform::RemoveIfNames(QueueNames(), archive, judged.info);
    return err;
  }
  // The message may find no memory either; the copy is removed all the same.
  trisk::Error unlogged;
  trisk::Catch(unlogged, [&] { logInfo(tmpl, "bn", BaseName(archive), "err", err); });
  // The copy goes first: setting the archive aside needs memory for its new path.
  if (!temp.empty()) (void)platform::Remove(temp);
  // A full disk, or memory that ran out, is the station's trouble, not the archive's: it is
  // tried again at a later pass. So is an archive whose reason could not be logged: none is
  // set aside without one.
  if (!platform::IsShortage(err.Errnum()) && !unlogged) SetAside(tmpl, archive, judged);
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
