#include "platform/splice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_until.h"

namespace platform {
namespace {

// Bytes that reveal a dropped, doubled or reordered block: each 8-byte word holds its offset.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i >> ((i % 8) * 8)) & 0xff);
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class Kind { kPipe, kFile, kSocket };

// One end of a copy: the descriptor CopyStream uses, and how the test feeds or drains it.
struct End {
  Fd fd;             // handed to CopyStream
  Fd peer;           // the test's side of a pipe or socket
  std::string path;  // a file's path
};

End Source(Kind kind, const std::string& content, const std::string& path) {
  End e;
  if (kind == Kind::kFile) {
    std::ofstream(path, std::ios::binary) << content;
    e.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return e;
  }
  int fds[2];
  if (kind == Kind::kPipe) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    e.fd = Fd(fds[0]);
    e.peer = Fd(fds[1]);
  } else {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    e.fd = Fd(fds[0]);
    e.peer = Fd(fds[1]);
  }
  return e;
}

End Sink(Kind kind, const std::string& path) {
  End e;
  if (kind == Kind::kFile) {
    e.path = path;
    e.fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return e;
  }
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  e.fd = Fd(fds[1]);
  e.peer = Fd(fds[0]);
  return e;
}

TEST(CopyStreamTest, CarriesEveryByteBetweenEndsOfEachKind) {
  struct Case {
    const char* name;
    Kind from;
    Kind to;
  };
  // splice needs a pipe on one side; two files take the read/write road.
  const Case cases[] = {
      {"pipe to pipe", Kind::kPipe, Kind::kPipe},     {"file to pipe", Kind::kFile, Kind::kPipe},
      {"socket to pipe", Kind::kSocket, Kind::kPipe}, {"pipe to file", Kind::kPipe, Kind::kFile},
      {"file to file", Kind::kFile, Kind::kFile},
  };
  const std::string content = Pattern((std::size_t{5} << 20) + 12345);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    End from = Source(c.from, content, tmp / "in");
    End to = Sink(c.to, tmp / "out");
    ASSERT_TRUE(from.fd.valid());
    ASSERT_TRUE(to.fd.valid());

    std::thread feeder([&] {
      if (from.peer.valid()) {
        EXPECT_TRUE(from.peer.WriteAll(content).ok());
        from.peer = Fd();  // the end of the stream
      }
    });
    std::string drained;
    std::thread drainer([&] {
      if (!to.peer.valid()) return;
      char buf[65536];
      for (;;) {
        Result<std::size_t> n = to.peer.Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        drained.append(buf, *n);
      }
    });
    const Status s = CopyStream(from.fd, to.fd);
    to.fd = Fd();  // lets the drainer see the end
    feeder.join();
    drainer.join();
    EXPECT_TRUE(s.ok()) << s.error();
    const std::string got = c.to == Kind::kFile ? Slurp(to.path) : drained;
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
  }
}

TEST(CopyStreamTest, EndsAndFailuresWithoutReaderLeaveNoSigpipeBehind) {
  struct Case {
    const char* name;
    const char* pending;     // bytes waiting in the source pipe
    bool writer_gone;        // the source pipe has no writer any more
    bool reader_gone;        // the sink pipe has no reader
    bool source_unreadable;  // the source is a pipe's writing end
    const char* error;       // "" for success
  };
  const Case cases[] = {
      {"sink without reader", "frames", false, true, false, "write: broken pipe"},
      {"ended source with bytes, sink without reader", "frames", true, true, false,
       "write: broken pipe"},
      // Both ends gone and nothing left to move: the source's end comes first.
      {"ended empty source, sink without reader", "", true, true, false, ""},
      {"source not readable", "frames", false, false, true, "splice: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Fd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
    ASSERT_TRUE(in_w.WriteAll(c.pending).ok());
    if (c.reader_gone) out_r = Fd();
    const Fd& source = c.source_unreadable ? in_w : in_r;
    if (c.writer_gone) in_w = Fd();
    const Status s = CopyStream(source, out_w);
    EXPECT_EQ(s.ok(), *c.error == '\0');
    EXPECT_EQ(s.error(), c.error);
    // The SIGPIPE of the failed write was taken away and the mask restored.
    sigset_t pending, mask;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  }
}

// A copy whose input or output another process holds open ends when it is stopped; a failure
// already there when the stop comes is still reported, and bytes that can move still move.
TEST(CopyStreamTest, AStopEndsACopyThatOthersHoldOpen) {
  struct Case {
    const char* name;
    const char* pending;  // bytes waiting in the source pipe, whose writer stays open
    bool sink_full;       // the sink pipe is full, and its reader stays open and reads nothing
    bool reader_gone;     // the sink pipe has no reader
    const char* error;    // "" for success
    const char* moved;    // what reached the sink's reader
  };
  const Case cases[] = {
      {"source open and empty", "", false, false, "", ""},
      {"pending bytes move before the stop ends the copy", "frames", false, false, "", "frames"},
      {"sink full and open", "frames", true, false, "", ""},
      {"sink without reader", "frames", false, true, "write: broken pipe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    Fd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
    Result<Pipe> stop = Pipe::Make();
    ASSERT_TRUE(stop.ok());
    ASSERT_TRUE(in_w.WriteAll(c.pending).ok());
    const std::string filler(static_cast<std::size_t>(::fcntl(out[1], F_GETPIPE_SZ)), 'f');
    if (c.sink_full) {
      ASSERT_EQ(::write(out[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    }
    if (c.reader_gone) out_r = Fd();

    Status s;
    std::atomic<bool> done{false};
    std::thread copy([&] {
      s = CopyStream(in_r, out_w, stop->read);
      done = true;
    });
    stop->write = Fd();
    const bool stopped = testing::WaitUntil([&] { return done.load(); });
    if (!stopped) {  // frees a copy that missed the stop, if only to fail
      in_w = Fd();
      out_r = Fd();
    }
    copy.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(s.ok(), *c.error == '\0');
    EXPECT_EQ(s.error(), c.error);
    if (!out_r.valid()) continue;
    std::string got;
    char buf[4096];
    for (Result<std::size_t> n = out_r.Read(buf, sizeof buf); n.ok() && *n > 0;
         n = out_r.Read(buf, sizeof buf)) {
      got.append(buf, *n);
    }
    EXPECT_EQ(got, (c.sink_full ? filler : "") + c.moved);
  }
}

}  // namespace
}  // namespace platform
