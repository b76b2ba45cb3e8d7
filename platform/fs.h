#ifndef PLATFORM_FS_H_
#define PLATFORM_FS_H_

// Files and directories: the one place the service's file-system calls live. Error texts are
// Go-style: "open <path>: no such file or directory", "rename <old> <new>: <reason>".
// Functions are thread-safe as far as the file system is; File is move-only, owned by one
// thread at a time, and its destructor closes without throwing.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"

namespace platform {

using FileTime = std::chrono::system_clock::time_point;

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  std::string name;  // the last path element
  FileType type = FileType::kOther;
  std::int64_t size = 0;
  // What it holds on its file system: its allocated blocks (st_blocks), in bytes. Less than
  // size for a sparse file, more for the last block's rest.
  std::int64_t allocated = 0;
  std::uint64_t dev = 0;  // the file system's device: equal for files on one file system
  std::uint64_t ino = 0;  // its inode on that device
  FileTime mtime;         // saturated at FileTime::min() and max() when the clock cannot hold it
  bool regular() const { return type == FileType::kRegular; }
  bool dir() const { return type == FileType::kDirectory; }
};

// Whether two infos describe one file: the same device and inode. Two files that exist at the
// same time never share both.
bool SameFile(const FileInfo& a, const FileInfo& b);

// lstat(2) of path. A missing file fails with the text "lstat <path>: no such file or
// directory"; IsNotExist tells that case from others.
Result<FileInfo> Lstat(const std::string& path);
// stat(2): like Lstat but follows a symbolic link.
Result<FileInfo> Stat(const std::string& path);
bool Exists(const std::string& path);
bool IsNotExist(const std::string& error);

// The names in a directory (no "." or ".."), sorted in ascending byte order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// The entries of a directory (no "." or ".."), sorted by name in ascending byte order, each
// with its type, size and modification time (lstat). An entry that vanishes between the
// listing and its lstat is left out.
Result<std::vector<FileInfo>> ReadDir(const std::string& dir);

// Whether name matches the wildcard pattern: "*" any run of characters but "/", "?" one
// character but "/", "[...]" a class with ranges and "^" negation, "\" escapes the next
// character; characters are whole UTF-8 sequences. A malformed pattern fails with "syntax error
// in pattern", even when the name would not match anyway. No character is special in name.
Result<bool> Match(std::string_view pattern, std::string_view name);

// The names in dir (files of any type) that match pattern, in ascending byte order. The
// directory path is taken literally: only the name is a pattern. Fails only for a malformed
// pattern; a directory that cannot be listed matches nothing.
Result<std::vector<std::string>> Glob(const std::string& dir, std::string_view pattern);

Status Rename(const std::string& from, const std::string& to);
// unlink(2) of a file (not a directory).
Status Remove(const std::string& path);

// For a folder whose names several threads change, each holding `lock` across its own change
// and nothing more: nothing is allocated while it is held, so it is held no longer than the
// system calls. RenameHolding renames under it. RenameIfNames and RemoveIfNames act on `from`
// only while it still names the file `file` describes (Lstat, Stat or File::Stat of it; a
// symbolic link is not followed): false, with nothing done, when it names another file or none,
// so that no rename of another holder lands between the check and the act. Failures read as
// Rename's and Remove's.
Status RenameHolding(std::mutex& lock, const std::string& from, const std::string& to);
Result<bool> RenameIfNames(std::mutex& lock, const std::string& from, const std::string& to,
                           const FileInfo& file);
Result<bool> RemoveIfNames(std::mutex& lock, const std::string& path, const FileInfo& file);
// fsync(2) of a directory: the renames and removals made in it so far reach the disk.
Status SyncDir(const std::string& dir);
// now - then, saturated at the longest durations the clock holds instead of wrapping: a file
// of 2262 is not old, one of 1677 not young.
FileTime::duration TimeSince(FileTime then, FileTime now);
// Sets the modification (and access) time.
Status SetMtime(const std::string& path, FileTime mtime);

// The size of the file system that holds a path, and the room left on it for this process, in
// bytes: the blocks kept for root count for root and for a process with CAP_SYS_RESOURCE only
// (the reserve's owner, which may be another user, is not told).
struct FileSystemSpace {
  // 0 for a file system that reports no size (ramfs, a tmpfs without a limit).
  std::int64_t total = 0;
  std::int64_t free = 0;
  // Whether total changes only when the file system is resized on purpose: false where it
  // follows other data (btrfs, ZFS and bcachefs share their devices or pool between volumes)
  // or lies with another host or program (NFS, SMB, Ceph, FUSE).
  bool fixed = true;
};
// statfs(2) of path; fails with "statfs <path>: <reason>".
Result<FileSystemSpace> SpaceOf(const std::string& path);

// An open file. Move-only; the destructor closes and ignores the close's error.
class File {
 public:
  enum Flags : int {
    kRead = 1,
    kWrite = 2,
    kCreate = 4,      // O_CREAT
    kTruncate = 8,    // O_TRUNC
    kExclusive = 16,  // O_EXCL
    kAppend = 32,
  };

  File() = default;
  // open(2) with the flags and, when created, mode (the umask applies); always close-on-exec.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0666);
  // A new file "<dir>/<prefix><random>" created exclusively with mode 0600, like mkstemp.
  static Result<File> CreateTemp(const std::string& dir, std::string_view prefix);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Gives up the descriptor without closing it, to an owner that closes it in its own way (a
  // gzip writer); the path stays.
  int release() { return fd_.release(); }

  // Up to n bytes at the current offset: 0 at the end of the file.
  Result<std::size_t> Read(char* buf, std::size_t n);
  // All of bytes ("write <path>: <reason>").
  Status Write(std::string_view bytes);
  // fstat(2) of the open file ("stat <path>: <reason>").
  Result<FileInfo> Stat() const;
  // Back to the first byte, for the next Read ("seek <path>: <reason>").
  Status Rewind();
  Status Sync();   // fsync(2)
  Status Close();  // the close's error; closing twice is success

 private:
  File(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// Writes content to a new temporary file ".<name>.tmp<digits>" in the same directory, fsyncs it
// and renames it over path, so a reader sees either the old file or the whole new one, never a
// half-written one; on any failure the temporary file is removed. mode applies to the new file
// (the umask applies).
Status PublishFile(const std::string& path, std::string_view content, mode_t mode = 0644);

}  // namespace platform

#endif  // PLATFORM_FS_H_
