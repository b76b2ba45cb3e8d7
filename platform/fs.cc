// Files and directories. Every descriptor is opened close-on-exec; every error text names the
// operation and path the way Go's os package does, since the service's messages quote them.

#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "platform/fd_internal.h"
#include "platform/path.h"

namespace platform {
namespace {

// The last element of path, as Go's Base gives it ("a/b/" -> "b", "/" -> "/", "" -> ".").
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are trimmed first: "a/b/" becomes "a/b" and gives "b", and "//" becomes "/".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  // Sockets, devices, fifos and any other kind come out as kOther.
  return FileType::kOther;
}

// A time beyond the clock's range (about 1677 to 2262) becomes the nearest one it holds: wrapped,
// a file of 2400 would pass for one of 1816 and look long since due.
FileTime TimeOf(const struct timespec& ts) {
  using std::chrono::duration_cast;
  // Comparing whole seconds before converting keeps the conversion itself from overflowing.
  constexpr std::int64_t kMaxSeconds =
      duration_cast<std::chrono::seconds>(FileTime::duration::max()).count();
  if (ts.tv_sec >= kMaxSeconds) return FileTime::max();
  if (ts.tv_sec < -kMaxSeconds) return FileTime::min();
  return FileTime(duration_cast<FileTime::duration>(std::chrono::seconds(ts.tv_sec)) +
                  duration_cast<FileTime::duration>(std::chrono::nanoseconds(ts.tv_nsec)));
}

FileInfo InfoOf(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.type = TypeOf(st.st_mode);
  info.size = st.st_size;
  // st_blocks counts 512-byte units whatever the file system's block size is.
  info.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.mtime = TimeOf(st.st_mtim);
  return info;
}

Result<FileInfo> StatWith(const char* op, const std::string& path, int flags) {
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, flags) != 0) {
    return Fail(PathErrorText(op, path, errno));
  }
  return InfoOf(BaseName(path), st);
}

// Whether path (not followed) names the file `file` describes. Allocates nothing: it runs
// under the locks of RenameIfNames and RemoveIfNames.
bool Names(const std::string& path, const FileInfo& file) {
  struct stat st;
  // Compares device and inode; lstat makes a symlink at path count as the link itself, not its
  // target.
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino;
}

// The outcome of a rename(2) or unlink(2) whose errno was `err` (0: success).
Status RenameStatus(const std::string& from, const std::string& to, int err) {
  // The text reads "rename <from> <to>: <errno text>" and carries the errno; the remove text
  // carries no errno.
  if (err != 0) return Fail("rename " + from + " " + to + ": " + ErrnoText(err), err);
  return {};
}
Status RemoveStatus(const std::string& path, int err) {
  if (err != 0) return Fail(PathErrorText("remove", path, err));
  return {};
}

// kAppend implies writing, so kRead|kAppend gives O_RDWR|O_APPEND|O_CLOEXEC; with neither read nor
// write, O_RDONLY is used.
int OpenFlags(int flags) {
  int out = O_CLOEXEC;
  const bool read = (flags & File::kRead) != 0;
  const bool write = (flags & (File::kWrite | File::kAppend)) != 0;
  out |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flags & File::kCreate) out |= O_CREAT;
  if (flags & File::kTruncate) out |= O_TRUNC;
  if (flags & File::kExclusive) out |= O_EXCL;
  if (flags & File::kAppend) out |= O_APPEND;
  return out;
}

// A name no other file in dir has, made exclusively with mode: "<dir>/<prefix><digits>".
Result<File> CreateUnique(const std::string& dir, std::string_view prefix, mode_t mode) {
  // An empty dir becomes ".", so names look like "./<prefix><digits>".
  std::string head = dir.empty() ? "." : dir;
  if (head.back() != '/') head += '/';
  head.append(prefix);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint32_t r = 0;
    // When getrandom does not fill r, mixing in the attempt number still varies the name from one
    // try to the next.
    if (::getrandom(&r, sizeof r, 0) != sizeof r) r ^= static_cast<std::uint32_t>(attempt);
    const std::string path = head + std::to_string(r);
    Result<File> f =
        File::Open(path, File::kRead | File::kWrite | File::kCreate | File::kExclusive, mode);
    // Only a collision, recognised by the EEXIST text at the end of the error, leads to another
    // try; success or any other error is returned at once.
    if (f.ok() || !f.error().ends_with(ErrnoText(EEXIST))) return f;
  }
  // After 10000 collisions the error names the pattern "<dir>/<prefix>*".
  return Fail(PathErrorText("createtemp", head + "*", EEXIST));
}

// Whether the blocks a file system keeps for root are this process's to use: root's (the
// reserve's owner unless it was given to another) and a holder of CAP_SYS_RESOURCE may write
// into them.
bool MayUseReserve() {
  // An effective uid of 0 suffices without a capability check. If capget fails, the reserve counts
  // as unusable.
  if (::geteuid() == 0) return true;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Version 3 fills two 32-bit words; CAP_TO_INDEX picks the word that holds the bit.
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

// Whether a file system of this type keeps its size until it is resized on purpose. btrfs,
// ZFS and bcachefs report a size and room that follow what other volumes of their devices or
// pool hold; a network or FUSE file system reports what its server or program says.
bool FixedSize(std::uint64_t type) {
  constexpr std::uint64_t kChanging[] = {
      0x9123683e,  // btrfs
      0x2fc12fc1,  // ZFS
      0xca451a4e,  // bcachefs
      0x6969,      // NFS
      0xff534d42,  // CIFS
      0xfe534d42,  // SMB2
      0x517b,      // SMB
      0x00c36400,  // Ceph
      0x65735546,  // FUSE
  };
  // Any type not listed, including unknown ones, counts as fixed size.
  return std::find(std::begin(kChanging), std::end(kChanging), type) == std::end(kChanging);
}

}  // namespace

bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

Result<FileInfo> Lstat(const std::string& path) {
  return StatWith("lstat", path, AT_SYMLINK_NOFOLLOW);
}

Result<FileInfo> Stat(const std::string& path) { return StatWith("stat", path, 0); }

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symlink counts as existing, while any lstat failure, not only ENOENT,
  // reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsNotExist(const std::string& error) {
  // Matches by text, so this works on any error text that ends in ": " followed by the ENOENT
  // text; the suffix is built once.
  static const std::string kSuffix = ": " + ErrnoText(ENOENT);
  return error.ends_with(kSuffix);
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrorText("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  // Once fdopendir succeeds, the DIR owns fd and closedir closes it; on failure fd is closed here,
  // after errno is saved.
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(PathErrorText("open", dir, err));
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  if (err != 0) return Fail(PathErrorText("readdirent", dir, err));
  // Names are sorted bytewise, so the order is the same from call to call.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<FileInfo>> ReadDir(const std::string& dir) {
  Result<std::vector<std::string>> names = ReadDirNames(dir);
  if (!names.ok()) return Fail(names.error());
  std::vector<FileInfo> out;
  out.reserve(names->size());
  // Names are moved into the infos. An entry removed between the listing and its lstat is skipped.
  for (std::string& name : *names) {
    const std::string path = JoinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing: gone, not an error
      return Fail(PathErrorText("lstat", path, errno));
    }
    out.push_back(InfoOf(std::move(name), st));
  }
  return out;
}

Status Rename(const std::string& from, const std::string& to) {
  return RenameStatus(from, to, ::rename(from.c_str(), to.c_str()) != 0 ? errno : 0);
}

Status Remove(const std::string& path) {
  return RemoveStatus(path, ::unlink(path.c_str()) != 0 ? errno : 0);
}

Status RenameHolding(std::mutex& lock, const std::string& from, const std::string& to) {
  int err = 0;
  {
    // The lock is held only for the rename; the error text is built after it is released.
    const std::lock_guard hold(lock);
    if (::rename(from.c_str(), to.c_str()) != 0) err = errno;
  }
  return RenameStatus(from, to, err);
}

Result<bool> RenameIfNames(std::mutex& lock, const std::string& from, const std::string& to,
                           const FileInfo& file) {
  int err = 0;
  bool named = false;
  {
    // The check and the rename happen under one hold of lock, so code that takes the same lock
    // cannot replace from between them. When from no longer names file, the result is false and
    // nothing is renamed.
    const std::lock_guard hold(lock);
    named = Names(from, file);
    if (named && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  }
  const Status st = RenameStatus(from, to, err);
  if (!st.ok()) return Fail(st.error(), st.errnum());
  return named;
}

Result<bool> RemoveIfNames(std::mutex& lock, const std::string& path, const FileInfo& file) {
  int err = 0;
  bool named = false;
  {
    const std::lock_guard hold(lock);
    // As in RenameIfNames: a path that is missing or now names another file gives false without
    // unlinking.
    named = Names(path, file);
    if (named && ::unlink(path.c_str()) != 0) err = errno;
  }
  const Status st = RemoveStatus(path, err);
  if (!st.ok()) return Fail(st.error(), st.errnum());
  return named;
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // fsync of the directory commits its entries, such as renames and creations; the result of Close
  // is returned so a close error is reported too.
  if (!fd.valid()) return Fail(PathErrorText("open", dir, errno), errno);
  if (::fsync(fd.get()) != 0) return Fail(PathErrorText("sync", dir, errno), errno);
  return fd.Close();
}

Result<FileSystemSpace> SpaceOf(const std::string& path) {
  struct statfs st {};
  int r;
  // statfs is retried when a signal interrupts it.
  do {
    r = ::statfs(path.c_str(), &st);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Fail(PathErrorText("statfs", path, errno), errno);
  const auto bytes = [&](std::uint64_t blocks) {
    // Clamps blocks so that blocks * f_frsize stays within INT64_MAX; the max with 1 keeps a zero
    // f_frsize from dividing by zero.
    const std::uint64_t max =
        static_cast<std::uint64_t>(INT64_MAX) / std::max<std::uint64_t>(st.f_frsize, 1);
    return static_cast<std::int64_t>(std::min(blocks, max) * st.f_frsize);
  };
  // Free space counts the reserved blocks only when MayUseReserve holds; f_type is compared by its
  // low 32 bits, the width of the listed values.
  return FileSystemSpace{bytes(st.f_blocks), bytes(MayUseReserve() ? st.f_bfree : st.f_bavail),
                         FixedSize(static_cast<std::uint32_t>(st.f_type))};
}

FileTime::duration TimeSince(FileTime then, FileTime now) {
  FileTime::rep d = 0;
  // When the difference overflows, it is clamped to the duration's minimum or maximum, depending
  // on which time is later.
  if (__builtin_sub_overflow(now.time_since_epoch().count(), then.time_since_epoch().count(), &d)) {
    return then > now ? FileTime::duration::min() : FileTime::duration::max();
  }
  return FileTime::duration(d);
}

Status SetMtime(const std::string& path, FileTime mtime) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  struct timespec ts;
  // Access time and modification time are both set to mtime. For -1.5 s, the division gives -1 s
  // and -500000000 ns, and the fix below turns that into -2 s and 500000000 ns.
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {  // before 1970: the division rounded towards zero
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  const struct timespec times[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return Fail(PathErrorText("chtimes", path, errno));
  }
  return {};
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), OpenFlags(flags), mode);
  if (fd < 0) return Fail(PathErrorText("open", path, errno), errno);
  return File(Fd(fd), path);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix) {
  return CreateUnique(dir, prefix, 0600);
}

Result<std::size_t> File::Read(char* buf, std::size_t n) {
  return internal::ReadFd(fd_.get(), buf, n, path_);
}

Status File::Write(std::string_view bytes) { return internal::WriteFd(fd_.get(), bytes, path_); }

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Fail(PathErrorText("stat", path_, errno));
  return InfoOf(BaseName(path_), st);
}

Status File::Rewind() {
  // lseek returns the new offset, so any value other than 0 counts as a failure.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return Fail(PathErrorText("seek", path_, errno), errno);
  return {};
}

Status File::Sync() {
  if (::fsync(fd_.get()) != 0) return Fail(PathErrorText("sync", path_, errno), errno);
  return {};
}

Status File::Close() {
  // release gives up ownership so fd_ will not close the descriptor again; CloseFd closes the
  // released value.
  int fd = fd_.release();
  return internal::CloseFd(&fd, path_);
}

Result<std::string> ReadFile(const std::string& path) {
  Result<File> f = File::Open(path, File::kRead);
  if (!f.ok()) return Fail(f.error());
  struct stat st;
  std::string out;
  // The size from fstat only sets the reserve; a file that reports size 0 is still read in 32 KiB
  // pieces until Read returns 0.
  if (::fstat(f->fd(), &st) == 0 && st.st_size > 0) out.reserve(st.st_size);
  char buf[1 << 15];
  for (;;) {
    Result<std::size_t> n = f->Read(buf, sizeof buf);
    if (!n.ok()) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Status PublishFile(const std::string& path, std::string_view content, mode_t mode) {
  // The temporary file ".<base>.tmp<digits>" is made in the same directory, written, synced,
  // closed and then renamed over path. If any step fails, the steps after it are skipped, and the
  // temporary file is closed and unlinked, with the result of that Close ignored.
  std::string prefix = ".";
  prefix += BaseName(path);
  prefix += ".tmp";
  Result<File> tmp = CreateUnique(DirName(path), prefix, mode);
  if (!tmp.ok()) return Fail(tmp.error());
  Status st = tmp->Write(content);
  if (st.ok()) st = tmp->Sync();
  if (st.ok()) st = tmp->Close();
  if (st.ok()) st = Rename(tmp->path(), path);
  if (!st.ok()) {
    (void)tmp->Close();
    ::unlink(tmp->path().c_str());
  }
  return st;
}

}  // namespace platform
