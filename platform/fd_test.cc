/*
 * Tests Fd ownership: the destructor and move assignment close, while moves and release hand the
 * number on without closing. Close reports a failure once and then succeeds. Also checks that Pipe
 * and OpenNull give close-on-exec descriptors that carry bytes as expected. OpenFdCount before and
 * after each scope checks that nothing leaks.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "platform/testing/fd_count.h"

namespace platform {
namespace {

using testing::OpenFdCount;

// fcntl F_GETFD returns -1 on a closed number, so this tells open from closed without changing the
// descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(FdTest, DestructorClosesAndMovesTransferOwnership) {
  const int before = OpenFdCount();
  int raw = -1;
  {
    Result<Fd> null = OpenNull();
    ASSERT_TRUE(null.ok()) << null.error();
    raw = null->get();
    Fd moved(std::move(*null));
    // A moved-from Fd holds -1, so its destructor at scope end closes nothing; only "assigned"
    // closes raw.
    EXPECT_FALSE(null->valid());
    EXPECT_EQ(moved.get(), raw);
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(FdTest, AssigningOverAnOpenFdClosesTheOldOne) {
  const int before = OpenFdCount();
  Result<Fd> a = OpenNull();
  Result<Fd> b = OpenNull();
  ASSERT_TRUE(a.ok() && b.ok());
  const int old = a->get();
  *a = std::move(*b);
  EXPECT_FALSE(IsOpen(old));
  // b's descriptor now lives in a and b holds -1, so exactly one of the two opened remains: before
  // + 1.
  EXPECT_EQ(OpenFdCount(), before + 1);
  *a = Fd();
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(FdTest, ReleaseKeepsTheDescriptorOpen) {
  Result<Fd> null = OpenNull();
  ASSERT_TRUE(null.ok());
  const int raw = null->release();
  EXPECT_FALSE(null->valid());
  *null = Fd();  // closes nothing
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

TEST(FdTest, CloseReportsOnceAndAgainIsSuccess) {
  Result<Fd> null = OpenNull();
  ASSERT_TRUE(null.ok());
  const int raw = null->get();
  EXPECT_TRUE(null->Close().ok());
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_TRUE(null->Close().ok());
  // A number closed behind the owner's back: the close fails and says why.
  Fd stale(::dup(STDERR_FILENO));
  ::close(stale.get());
  // The dup gave a number the test owns; closing it behind Fd's back makes Close get EBADF.
  // CloseFd has already set the Fd to -1, so it is invalid afterwards.
  Status st = stale.Close();
  EXPECT_EQ(st.error(), "close: bad file descriptor");
  EXPECT_FALSE(stale.valid());
}

TEST(PipeTest, BothEndsCloseOnExecAndCarryBytes) {
  const int before = OpenFdCount();
  {
    Result<Pipe> p = Pipe::Make();
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_TRUE(CloseOnExec(p->read.get()));
    EXPECT_TRUE(CloseOnExec(p->write.get()));
    ASSERT_TRUE(p->write.WriteAll("hello, pipe").ok());
    // Closing the write end is what lets the read loop see 0 (end of file) instead of blocking.
    ASSERT_TRUE(p->write.Close().ok());
    std::string got;
    char buf[4];  // smaller than the message: reads come in pieces
    for (;;) {
      Result<std::size_t> n = p->read.Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "hello, pipe");
  }
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(PipeTest, WriteToAPipeWithoutReaderFails) {
  Result<Pipe> p = Pipe::Make();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->read.Close().ok());
  // SIGPIPE would end the test binary; the service ignores it, so do the same here.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  Status st = p->write.WriteAll("x");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(st.error(), "write: broken pipe");
}

TEST(OpenNullTest, ReadsNothingTakesEverythingAndIsCloseOnExec) {
  Result<Fd> null = OpenNull();
  ASSERT_TRUE(null.ok()) << null.error();
  EXPECT_TRUE(CloseOnExec(null->get()));
  // A 1 MiB write exercises WriteAll on a large buffer. The null device takes it all, and a read
  // then returns 0 at once.
  EXPECT_TRUE(null->WriteAll(std::string(1 << 20, 'x')).ok());
  char c;
  Result<std::size_t> n = null->Read(&c, 1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace platform
