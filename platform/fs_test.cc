/*
 * Tests of the platform file-system layer, each run inside the fixture's temporary directory tmp_.
 * Most tests build their files with the fixture's Put, which goes through PublishFile, and then
 * check a listing, an error text or errno, time saturation, disk allocation, a name-checked
 * rename, or how File owns its descriptor. Descriptor leaks are found by comparing OpenFdCount
 * before and after a block of calls. Three tests run a second thread against the call under test:
 * ReadDir, PublishFile and ReadFile.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/errno_text.h"
#include "platform/path.h"
#include "platform/testing/fd_count.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

using testing::OpenFdCount;

// Fixture: Path places a name under tmp_, and Put writes a whole file through PublishFile, failing
// the test at once if that fails.
class FsTest : public ::testing::Test {
 protected:
  // Stops a test before it starts when the temporary directory has no path, so no test works with
  // an empty directory path.
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  std::string Path(const std::string& name) const { return tmp_ / name; }
  void Put(const std::string& name, std::string_view content) {
    ASSERT_TRUE(PublishFile(Path(name), content).ok());
  }
  testing::TempDir tmp_;
};

// Expected order: "C" (0x43) comes before "a" (0x61) because the sort is by bytes, not by letter
// case. The multi-byte name starts with byte 0xC3, which is above every ASCII byte, so it sorts
// last.
TEST_F(FsTest, ReadDirSortsByBytesAndGivesTypesSizesAndTimes) {
  Put("b", "bb");
  Put("a", "a");
  Put("C", "");
  Put("\xc3\xa9t\xc3\xa9", "summer");  // UTF-8 sorts after ASCII
  ASSERT_TRUE(MkdirAll(Path("dir"), 0755).ok());
  ASSERT_EQ(::symlink("a", Path("link").c_str()), 0);
  // The extra 5 microseconds check that SetMtime and ReadDir keep sub-second precision and do not
  // round to whole seconds.
  const FileTime when = FileTime(std::chrono::seconds(1700000000)) + std::chrono::microseconds(5);
  ASSERT_TRUE(SetMtime(Path("b"), when).ok());

  Result<std::vector<FileInfo>> got = ReadDir(tmp_.path());
  ASSERT_TRUE(got.ok()) << got.error();
  struct Want {
    const char* name;
    FileType type;
    std::int64_t size;
  };
  // A size of -1 means the size is not checked, because a directory's size depends on its file
  // system. The link's size 1 is the length of its target text "a", since lstat does not follow
  // the link.
  const Want want[] = {
      {"C", FileType::kRegular, 0},    {"a", FileType::kRegular, 1},
      {"b", FileType::kRegular, 2},    {"dir", FileType::kDirectory, -1},
      {"link", FileType::kSymlink, 1}, {"\xc3\xa9t\xc3\xa9", FileType::kRegular, 6}};
  ASSERT_EQ(got->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*got)[i].name, want[i].name);
    EXPECT_EQ((*got)[i].type, want[i].type) << want[i].name;
    if (want[i].size >= 0) {
      EXPECT_EQ((*got)[i].size, want[i].size) << want[i].name;
    }
  }
  // Index 2 is "b" in sorted order. Index 1 ("a") was not touched, so its different mtime shows
  // the time was set on one file only.
  EXPECT_EQ((*got)[2].mtime, when);
  EXPECT_NE((*got)[1].mtime, when);
}

TEST_F(FsTest, ReadDirSkipsEntriesThatVanishMeanwhile) {
  // The listing checks entries in ascending order while another thread removes them in
  // descending order, so the two meet and entries vanish between listing and lstat.
  constexpr int kFiles = 1000;
  // "stays" sorts before every "v%04d" name ('s' < 'v') and is never removed, so every listing
  // must return it first.
  Put("stays", "x");
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
      char name[16];
      // Zero-padding to four digits makes byte order equal numeric order, so the ascending listing
      // and the descending removals meet partway.
      std::snprintf(name, sizeof name, "v%04d", i);
      paths.push_back(Path(name));
      const int fd = ::open(paths.back().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    // go holds the remover back until the listing is about to begin, so the removals overlap
    // ReadDir instead of finishing before it.
    std::atomic<bool> go{false};
    std::thread remover([&] {
      while (!go) std::this_thread::yield();
      for (auto it = paths.rbegin(); it != paths.rend(); ++it) ::unlink(it->c_str());
    });
    go = true;
    Result<std::vector<FileInfo>> got = ReadDir(tmp_.path());
    remover.join();
    // The listing still succeeds: an entry that vanished before its lstat is skipped and does not
    // fail the whole call.
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->front().name, "stays");
  }
}

// Each expected text is the operation, the path, then the lowercase errno text. ReadFile of a
// directory opens it and then fails on the read, hence "read". SyncDir of an existing directory
// succeeds, so its error text is empty.
TEST_F(FsTest, ErrorsNameTheOperationAndPath) {
  const std::string missing = Path("missing");
  Put("file", "x");
  ASSERT_TRUE(MkdirAll(Path("dir"), 0755).ok());
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Lstat(missing).error(), "lstat " + missing + ": no such file or directory"},
      {Stat(missing).error(), "stat " + missing + ": no such file or directory"},
      {ReadDir(missing).error(), "open " + missing + ": no such file or directory"},
      {ReadDir(Path("file")).error(), "open " + Path("file") + ": not a directory"},
      {ReadFile(missing).error(), "open " + missing + ": no such file or directory"},
      {ReadFile(Path("dir")).error(), "read " + Path("dir") + ": is a directory"},
      {Rename(missing, Path("b")).error(),
       "rename " + missing + " " + Path("b") + ": no such file or directory"},
      {Remove(missing).error(), "remove " + missing + ": no such file or directory"},
      {Remove(Path("dir")).error(), "remove " + Path("dir") + ": is a directory"},
      {SetMtime(missing, FileTime()).error(), "chtimes " + missing + ": no such file or directory"},
      {File::Open(Path("file"), File::kWrite | File::kCreate | File::kExclusive).error(),
       "open " + Path("file") + ": file exists"},
      {SyncDir(missing).error(), "open " + missing + ": no such file or directory"},
      {SyncDir(Path("file")).error(), "open " + Path("file") + ": not a directory"},
      {SyncDir(Path("dir")).error(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // IsNotExist recognises the missing-file case from the text alone. An EISDIR failure and an
  // empty text do not count as that case.
  EXPECT_TRUE(IsNotExist(Lstat(missing).error()));
  EXPECT_FALSE(IsNotExist(Remove(Path("dir")).error()));
  EXPECT_FALSE(IsNotExist(""));
}

// A full disk is told from other failures by the errno the failure keeps, not by its text.
TEST_F(FsTest, FailuresOfSystemCallsCarryTheirErrno) {
  Put("file", "x");
  Result<File> full = File::Open("/dev/full", File::kWrite);
  // /dev/full can be opened, but every write to it fails with ENOSPC. A host without it skips the
  // test instead of failing it.
  if (!full.ok()) GTEST_SKIP() << "no /dev/full here: " << full.error();
  const Status written = full->Write("x");
  EXPECT_EQ(written.error(), "write /dev/full: no space left on device");
  Result<File> read_only = File::Open(Path("file"), File::kRead);
  ASSERT_TRUE(read_only.ok()) << read_only.error();
  struct Case {
    const char* what;
    int got;
    int want;
  };
  // Each case pairs a call's errnum with the errno it must keep. The last call succeeds, so its
  // value is 0.
  const Case cases[] = {
      {"write to a full device", written.errnum(), ENOSPC},
      {"write to a file open for reading", read_only->Write("x").errnum(), EBADF},
      {"open of a missing file", File::Open(Path("missing"), File::kRead).errnum(), ENOENT},
      {"exclusive create",
       File::Open(Path("file"), File::kWrite | File::kCreate | File::kExclusive).errnum(), EEXIST},
      {"rename of a missing file", Rename(Path("missing"), Path("b")).errnum(), ENOENT},
      {"mkdir below a file", MkdirAll(Path("file/sub/dir"), 0755).errnum(), ENOTDIR},
      {"sync of a missing folder", SyncDir(Path("missing")).errnum(), ENOENT},
      {"sync of a folder", SyncDir(tmp_.path()).errnum(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
    // Within these cases IsOutOfSpace is true only for ENOSPC. EDQUOT, a quota failure, counts as
    // out of space as well.
    EXPECT_EQ(IsOutOfSpace(c.got), c.want == ENOSPC) << c.what;
  }
  EXPECT_TRUE(IsOutOfSpace(EDQUOT));
  EXPECT_EQ(Status().errnum(), 0);
  EXPECT_EQ(Result<int>(1).errnum(), 0);
  // A failure made with Fail, not by a system call, keeps errnum 0, the same as success.
  EXPECT_EQ(Result<int>(Fail("not a system call")).errnum(), 0);
}

TEST_F(FsTest, TimesBeyondTheClockSaturate) {
  using std::chrono::seconds;
  const FileTime now = std::chrono::system_clock::now();
  // Seconds since 1970 of 2300-01-01 and 2400-01-01 (UTC): past the nanosecond clock's 2262.
  for (const std::int64_t when : {10413792000LL, 13569465600LL}) {
    Put("far", "x");
    // Sets both access and modification time to when, with 0 nanoseconds. Raw utimensat is used
    // because SetMtime takes a FileTime, which cannot hold these times.
    const struct timespec ts[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("far").c_str(), ts, 0), 0);
    struct stat st;
    ASSERT_EQ(::stat(Path("far").c_str(), &st), 0);
    // Some file systems clamp such times or refuse them. The test then skips rather than blame
    // Stat.
    if (st.st_mtim.tv_sec != when) GTEST_SKIP() << "this file system cannot hold the time " << when;
    Result<FileInfo> info = Stat(Path("far"));
    ASSERT_TRUE(info.ok()) << info.error();
    // Stat saturates to FileTime::max() instead of wrapping to a past time. TimeSince from now is
    // then negative, so the file reads as newer than now, not as old.
    EXPECT_EQ(info->mtime, FileTime::max()) << when;
    EXPECT_LT(TimeSince(info->mtime, now), FileTime::duration::zero()) << "not in the past";
  }
  struct Case {
    FileTime then;
    FileTime now;
    FileTime::duration want;
  };
  // The 90-second cases give plain differences both ways. In the other cases the true difference
  // is beyond a 64-bit count: now - min exceeds duration::max(), and min - max is below
  // duration::min(), so the result saturates.
  const Case cases[] = {
      {now - seconds(90), now, seconds(90)},
      {now + seconds(90), now, -seconds(90)},
      {FileTime::min(), now, FileTime::duration::max()},
      {FileTime::max(), FileTime::min(), FileTime::duration::min()},
      {FileTime::min(), FileTime::max(), FileTime::duration::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeSince(c.then, c.now), c.want);
}

// What a file holds on disk, as the filing's room judgements count it: a hole holds nothing,
// written bytes at least themselves.
TEST_F(FsTest, StatTellsTheBytesAFileHoldsOnDisk) {
  // 8 << 20 = 8388608 bytes.
  constexpr std::int64_t kSize = 8 << 20;
  Put("dense", std::string(kSize, 'd'));
  {
    Result<File> f = File::Open(Path("sparse"), File::kWrite | File::kCreate);
    ASSERT_TRUE(f.ok());
    // ftruncate extends the empty file to kSize without writing, leaving one hole. The block's end
    // closes the file.
    ASSERT_EQ(::ftruncate(f->fd(), kSize), 0);
  }
  Result<FileInfo> dense = Stat(Path("dense"));
  Result<FileInfo> sparse = Lstat(Path("sparse"));
  ASSERT_TRUE(dense.ok() && sparse.ok());
  EXPECT_GE(dense->allocated, kSize);
  EXPECT_EQ(sparse->size, kSize);
  // A sparse file's allocation must stay far below its size. The check is a loose one, at half the
  // size.
  EXPECT_LT(sparse->allocated, kSize / 2) << "a hole took blocks";
}

TEST_F(FsTest, LstatSeesTheLinkAndStatFollowsIt) {
  Put("target", "12345");
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  Result<FileInfo> l = Lstat(Path("link"));
  Result<FileInfo> s = Stat(Path("link"));
  ASSERT_TRUE(l.ok() && s.ok());
  EXPECT_EQ(l->type, FileType::kSymlink);
  EXPECT_EQ(l->name, "link");
  EXPECT_TRUE(s->regular());
  EXPECT_EQ(s->size, 5);
  EXPECT_TRUE(Exists(Path("link")));
  ASSERT_TRUE(Remove(Path("target")).ok());
  // Exists does not follow the link: a link whose target is gone still exists.
  EXPECT_TRUE(Exists(Path("link")));  // a dangling link is still there
  EXPECT_FALSE(Exists(Path("target")));
}

TEST_F(FsTest, RenameReplacesTheTarget) {
  Put("old", "new content");
  Put("new", "stale");
  ASSERT_TRUE(Rename(Path("old"), Path("new")).ok());
  EXPECT_FALSE(Exists(Path("old")));
  EXPECT_EQ(*ReadFile(Path("new")), "new content");
}

// A name given to another file since it was looked at, or taken away, is left as it is; the
// name that still holds the file is renamed or removed. A failure reads as Rename's.
TEST_F(FsTest, NameChecksActOnlyOnTheFileLookedAt) {
  // One mutex is shared by every name-checked call below. The end of the test checks that none of
  // them left it locked.
  std::mutex lock;
  Put("kept", "k");
  // kept records the first file's device and inode. The second Put publishes a new file by rename,
  // so the name "kept" now points at another inode.
  const FileInfo kept = *Lstat(Path("kept"));
  Put("kept", "a newer file of that name");
  Put("link", "l");
  // link_target describes the regular file first named "link". After it is renamed to "target",
  // "link" becomes a symlink to it. Because RemoveIfNames does not follow links, the symlink's own
  // inode does not match, and nothing is removed.
  const FileInfo link_target = *Lstat(Path("link"));
  ASSERT_TRUE(Rename(Path("link"), Path("target")).ok());
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  EXPECT_EQ(RenameIfNames(lock, Path("kept"), Path("moved"), kept).value(), false);
  EXPECT_EQ(RemoveIfNames(lock, Path("kept"), kept).value(), false);
  EXPECT_EQ(RemoveIfNames(lock, Path("link"), link_target).value(), false) << "followed a link";
  // A name that does not exist gives false, not an error.
  EXPECT_EQ(RemoveIfNames(lock, Path("gone"), kept).value(), false);
  EXPECT_EQ(*ReadFile(Path("kept")), "a newer file of that name");
  EXPECT_FALSE(Exists(Path("moved")));
  EXPECT_TRUE(Exists(Path("link")));

  const FileInfo newer = *Lstat(Path("kept"));
  // For a regular file, Lstat and Stat describe the same inode, so either one can serve as the
  // file argument.
  EXPECT_TRUE(SameFile(newer, *Stat(Path("kept"))));
  EXPECT_FALSE(SameFile(newer, kept));
  EXPECT_EQ(RenameIfNames(lock, Path("kept"), Path("moved"), newer).value(), true);
  EXPECT_EQ(*ReadFile(Path("moved")), "a newer file of that name");
  EXPECT_EQ(RemoveIfNames(lock, Path("moved"), newer).value(), true);
  EXPECT_FALSE(Exists(Path("moved")));

  Put("stays", "s");
  const FileInfo stays = *Lstat(Path("stays"));
  // The name check passes but the rename fails. The result is Rename's error text and errno, not
  // false.
  const Result<bool> failed = RenameIfNames(lock, Path("stays"), Path("no/such/dir"), stays);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "rename " + Path("stays") + " " + Path("no/such/dir") + ": no such file or directory");
  EXPECT_EQ(failed.errnum(), ENOENT);
  EXPECT_TRUE(RenameHolding(lock, Path("stays"), Path("held")).ok());
  EXPECT_EQ(*ReadFile(Path("held")), "s");
  // try_lock succeeds only if every call, including the failing one, released the lock.
  EXPECT_TRUE(lock.try_lock()) << "left locked";
  lock.unlock();
}

TEST_F(FsTest, FileWritesAppendsReadsAndClosesOnce) {
  const int before = OpenFdCount();
  {
    Result<File> f = File::Open(Path("f"), File::kWrite | File::kCreate | File::kTruncate);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_TRUE((::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC) != 0);
    ASSERT_TRUE(f->Write("first ").ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->Close().ok());
    // A second Close after a successful one is still success, and the File is left invalid.
    EXPECT_TRUE(f->Close().ok());
    EXPECT_FALSE(f->valid());

    // Opened with kAppend only: "second" lands after "first ", so the size is 6 + 6 = 12.
    Result<File> a = File::Open(Path("f"), File::kAppend);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(a->Write("second").ok());
    Result<FileInfo> info = a->Stat();
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->size, 12);
    EXPECT_EQ(info->name, "f");
    // Reading a file opened for writing only fails with the file's name.
    char c;
    EXPECT_EQ(a->Read(&c, 1).error(), "read " + Path("f") + ": bad file descriptor");
  }
  // Both Files in the block have been destroyed, so the count is back to where it started.
  EXPECT_EQ(OpenFdCount(), before);
  Result<File> r = File::Open(Path("f"), File::kRead);
  ASSERT_TRUE(r.ok());
  char buf[64];
  Result<std::size_t> n = r->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "first second");
  // A file opened with kRead only fails a write with EBADF, and the error names its path.
  EXPECT_EQ(r->Write("x").error(), "write " + Path("f") + ": bad file descriptor");
}

TEST_F(FsTest, ReleasedDescriptorOutlivesTheFile) {
  int raw = -1;
  {
    Result<File> f = File::Open(Path("kept"), File::kWrite | File::kCreate);
    ASSERT_TRUE(f.ok()) << f.error();
    // release hands the descriptor out: the File becomes invalid but keeps its path, and its
    // destructor must not close the descriptor. fcntl after the block confirms it is still open.
    raw = f->release();
    EXPECT_FALSE(f->valid());
    EXPECT_EQ(f->path(), Path("kept"));
  }
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(::close(raw), 0);
}

TEST_F(FsTest, NoDescriptorLeaksOnSuccessOrFailure) {
  Put("file", "x");
  ASSERT_TRUE(MkdirAll(Path("dir"), 0755).ok());
  const int before = OpenFdCount();
  // Each success and failure path runs three times, so a leak of one descriptor per call would
  // show up as a difference in the count.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ReadDir(tmp_.path()).ok());
    EXPECT_FALSE(ReadDir(Path("file")).ok());
    EXPECT_TRUE(ReadDirNames(tmp_.path()).ok());
    EXPECT_FALSE(ReadDirNames(Path("missing")).ok());
    EXPECT_TRUE(Glob(tmp_.path(), "*").ok());
    // Glob of a missing directory succeeds with no match, as the header states.
    EXPECT_TRUE(Glob(Path("missing"), "*").ok());
    EXPECT_TRUE(ReadFile(Path("file")).ok());
    EXPECT_FALSE(ReadFile(Path("dir")).ok());
    EXPECT_FALSE(File::Open(Path("file"), File::kWrite | File::kCreate | File::kExclusive).ok());
    EXPECT_TRUE(SyncDir(Path("dir")).ok());
    EXPECT_FALSE(SyncDir(Path("file")).ok());
  }
  EXPECT_EQ(OpenFdCount(), before);
}

TEST_F(FsTest, CreateTempMakesDistinctPrivateFilesWithThePrefix) {
  const int before = OpenFdCount();
  {
    Result<File> a = File::CreateTemp(tmp_.path(), "revevaz-temp-");
    // With a trailing slash on dir, the path must still come out as "<dir>/<prefix>..." with no
    // doubled slash, as the prefix check shows.
    Result<File> b = File::CreateTemp(tmp_.path() + "/", "revevaz-temp-");
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    EXPECT_NE(a->path(), b->path());
    for (const File* f : {&*a, &*b}) {
      EXPECT_EQ(DirName(f->path()), tmp_.path());
      EXPECT_TRUE(f->path().starts_with(tmp_.path() + "/revevaz-temp-")) << f->path();
      EXPECT_GT(f->path().size(), (tmp_.path() + "/revevaz-temp-").size());
      struct stat st;
      ASSERT_EQ(::fstat(f->fd(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE((::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC) != 0);
    }
    EXPECT_TRUE(a->Write("abc").ok());
  }
  EXPECT_EQ(OpenFdCount(), before);
  // A missing directory fails with an open error whose text begins with the would-be path
  // "<dir>/x". rfind(..., 0) == 0 is a prefix test.
  EXPECT_EQ(File::CreateTemp(Path("missing"), "x").error().rfind("open " + Path("missing/x"), 0),
            0u);
}

TEST_F(FsTest, ReadFileReadsLargeFilesWhole) {
  std::string big(100000, '\0');
  // Byte i is i * 7 cut to a char, so the content varies and includes zero bytes (i = 0, for
  // example). ReadFile must return it whole, NULs included.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Put("big", big);
  Result<std::string> got = ReadFile(Path("big"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, big);
}

TEST_F(FsTest, PublishFileSetsModeAndLeavesNoTemporaryFile) {
  const int before = OpenFdCount();
  // With umask 022, the mode 0664 becomes 0664 & ~022 = 0644, the mode expected below. The old
  // mask is restored right after the call so other tests see it unchanged.
  const mode_t old_mask = ::umask(022);
  const Status st = PublishFile(Path("out"), "content", 0664);
  ::umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.error();
  Result<FileInfo> info = Stat(Path("out"));
  ASSERT_TRUE(info.ok());
  struct stat raw;
  ASSERT_EQ(::stat(Path("out").c_str(), &raw), 0);
  EXPECT_EQ(raw.st_mode & 0777, 0644u);
  EXPECT_EQ(*ReadFile(Path("out")), "content");
  // Only "out" remains, so the temporary file is gone after the rename.
  EXPECT_EQ(*ReadDirNames(tmp_.path()), std::vector<std::string>{"out"});
  EXPECT_EQ(OpenFdCount(), before);
}

TEST_F(FsTest, FailedPublishRemovesItsTemporaryFile) {
  // The target is a directory that is not empty: the rename fails after the write.
  ASSERT_TRUE(MkdirAll(Path("target/inner"), 0755).ok());
  const int before = OpenFdCount();
  Status st = PublishFile(Path("target"), "content");
  // The error is Rename's: the temporary path, then the target, then EISDIR.
  EXPECT_TRUE(st.error().starts_with("rename ")) << st.error();
  EXPECT_TRUE(st.error().ends_with(" " + Path("target") + ": is a directory")) << st.error();
  // Only "target" remains: the temporary file was removed after the failure.
  EXPECT_EQ(*ReadDirNames(tmp_.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(OpenFdCount(), before);
  // Publishing into a missing directory fails when the temporary file is created, with a not-exist
  // error.
  EXPECT_TRUE(IsNotExist(PublishFile(Path("missing/out"), "x").error()));
}

TEST_F(FsTest, ReadersOfAPublishedFileSeeOnlyWholeContents) {
  constexpr std::size_t kSize = 1 << 20;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string bad;
  // The reader keeps reading while the main thread publishes 40 versions, each 1 MiB of one
  // repeated letter. A short read, or one that mixes letters, would be a half-written file.
  std::thread reader([&] {
    while (!done) {
      Result<std::string> got = ReadFile(Path("shared"));
      // Before the first publish, ReadFile fails, and the reader just tries again.
      if (!got.ok()) continue;  // not yet published
      ++reads;
      // A read is whole when it has the full size and every byte equals the first one.
      const bool whole =
          got->size() == kSize && got->find_first_not_of(got->front()) == std::string::npos;
      if (!whole) {
        bad = "a read of " + std::to_string(got->size()) + " bytes, not one whole version";
        return;
      }
    }
  });
  // Stops publishing early once the reader has reported a bad read.
  for (int round = 0; round < kRounds && bad.empty(); ++round) {
    ASSERT_TRUE(
        PublishFile(Path("shared"), std::string(kSize, static_cast<char>('a' + round % 26))).ok());
  }
  // Let the reader see the last version at least once before it stops.
  while (reads == 0 && bad.empty()) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad, "");
  // After 40 publishes, no temporary file is left in the directory.
  EXPECT_EQ(*ReadDirNames(tmp_.path()), std::vector<std::string>{"shared"});
}

}  // namespace
}  // namespace platform
