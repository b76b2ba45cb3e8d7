#ifndef PLATFORM_TESTING_TMPFS_H_
#define PLATFORM_TESTING_TMPFS_H_

// A small tmpfs mounted on a folder for a test: a real file system that runs out of space
// (ENOSPC) once `bytes` are written, and that holds any file time. Mounting needs the right to
// (root on CI); where it is refused, mounted() is false and error() says why, for GTEST_SKIP.
// The mount is detached when the object goes, so a process that still holds a file there does
// not keep it; what the tmpfs held is gone with it.
//
//   platform::testing::TmpfsMount full(dir, 1 << 20);
//   if (!full.mounted()) GTEST_SKIP() << full.error();
//   ASSERT_TRUE(platform::testing::FillFileSystem(dir + "/ballast"));

#include <sys/mount.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/errno_text.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace platform::testing {

class TmpfsMount {
 public:
  // dir is made first when missing; what it holds is hidden while the tmpfs is mounted.
  TmpfsMount(const std::string& dir, std::size_t bytes) : dir_(dir) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (const Status made = MkdirAll(dir, 0755); !made.ok()) {
      error_ = "cannot mount a tmpfs on " + dir + ": " + made.error();
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = "cannot mount a tmpfs on " + dir + ": " + ErrnoText(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Writes a file of zeros at path until its file system is full; false when a write fails for
// another reason.
inline bool FillFileSystem(const std::string& path) {
  Result<File> f = File::Open(path, File::kWrite | File::kCreate | File::kTruncate);
  if (!f.ok()) return IsOutOfSpace(f.errnum());
  const std::string zeros(64 << 10, '\0');
  for (;;) {
    const Status written = f->Write(zeros);
    if (!written.ok()) return IsOutOfSpace(written.errnum());
  }
}

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_TMPFS_H_
