#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/testing/capturing_writer.h"
#include "trisk/trisk.h"

// This binary's own operator new, which a thread can tell to fail, to see traps taken while no
// memory is left. Only the thread that asked fails; the others (and the test framework
// outside the failing stretch) allocate as usual.
namespace {
thread_local bool t_allocations_fail = false;

void* Allocate(std::size_t n) {
  if (t_allocations_fail) return nullptr;
  return std::malloc(n != 0 ? n : 1);
}
}  // namespace

// GCC pairs the replaced operator new with free() below and warns; both sides are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace trisk_test {
namespace {

using platform::testing::CapturingWriter;
using trisk::Assert;
using trisk::Catch;
using trisk::Error;
using trisk::SetLogWriter;

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Installs a capturing writer (level 2) for one test and puts standard error back after.
class TrapTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogWriter(&writer_); }
  void TearDown() override { SetLogWriter(&platform::Stderr()); }

  std::vector<std::string> Lines(const std::string& report) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < report.size()) {
      const std::size_t end = report.find('\n', start);
      lines.push_back(report.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  CapturingWriter writer_;
};

[[gnu::noinline]] void FailDeepInside(int n) { Assert(n > 100, "value %d too small", n); }

// Every allocation of this thread fails while one exists.
class NoMemoryLeft {
 public:
  NoMemoryLeft() { t_allocations_fail = true; }
  ~NoMemoryLeft() { t_allocations_fail = false; }
  NoMemoryLeft(const NoMemoryLeft&) = delete;
  NoMemoryLeft& operator=(const NoMemoryLeft&) = delete;
};

// A sink that keeps what it is given in room of its own, so that it can take a report while
// nothing can be allocated.
class FixedWriter : public platform::Writer {
 public:
  std::size_t Write(std::string_view bytes) override {
    if (bytes.size() > sizeof room_ - used_) return 0;
    bytes.copy(room_ + used_, bytes.size());
    used_ += bytes.size();
    return bytes.size();
  }
  std::string Text() const { return std::string(room_, used_); }

 private:
  char room_[4096];
  std::size_t used_ = 0;
};

TEST_F(TrapTest, LevelTwoListsRaisingFrameAndNoTriskFrame) {
  Catch([] { FailDeepInside(3); });
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);
  const auto lines = Lines(writes[0]);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "value 3 too small");
  EXPECT_THAT(lines[1], AllOf(StartsWith("- ("), HasSubstr("catch_test.cc:"),
                              HasSubstr(") trisk_test::(anonymous namespace)::FailDeepInside")));
  for (std::size_t k = 1; k < lines.size(); ++k) {
    EXPECT_THAT(lines[k], StartsWith("- ("));
    EXPECT_THAT(lines[k], Not(HasSubstr(") trisk::Assert")));
    EXPECT_THAT(lines[k], Not(HasSubstr(") trisk::Catch")));
    EXPECT_THAT(lines[k], Not(HasSubstr(") std::")));
  }
  EXPECT_THAT(
      lines,
      Contains(HasSubstr("TrapTest_LevelTwoListsRaisingFrameAndNoTriskFrame_Test::TestBody")));
}

// A worker's last trap takes what its body throws and adds no frame of its own to the report:
// the body's caller follows the body, as under a trap of the body's own.
TEST_F(TrapTest, TrappedTaskReportsAsItsBodyAlone) {
  std::function<void(int)> task = trisk::Trapped([](int n) { FailDeepInside(n); });
  task(3);
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);
  const auto lines = Lines(writes[0]);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "value 3 too small");
  EXPECT_THAT(lines[1], HasSubstr(") trisk_test::(anonymous namespace)::FailDeepInside"));
  EXPECT_THAT(lines[2], HasSubstr("TrappedTaskReportsAsItsBodyAlone_Test::TestBody::{lambda}"));
  EXPECT_THAT(lines[3], EndsWith("TrappedTaskReportsAsItsBodyAlone_Test::TestBody"));
}

TEST_F(TrapTest, ErrorVariableForm) {
  Error err;
  Catch(err, [] { Assert(false, "raised"); });
  EXPECT_EQ(err.Text(), "raised");

  const Error returned = Error::New("returned itself");
  Error kept;
  Catch(kept, [&] { kept = returned; });  // a normal return that set the result
  EXPECT_EQ(kept, returned);

  Error none;
  Catch(none, [] {});
  EXPECT_FALSE(none);

  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], StartsWith("raised\n"));
  EXPECT_THAT(writes[1], StartsWith("returned itself\n"));
}

TEST_F(TrapTest, HandlerFormCalledOncePerLeaving) {
  const struct {
    const char* name;
    std::function<void()> op;
    const char* seen;  // what the handler receives; nullptr for none
  } cases[] = {
      {"normal return", [] {}, nullptr},
      {"raise", [] { Assert(false, "bad"); }, "bad"},
      {"std::exception", [] { throw std::runtime_error("from std"); }, "from std"},
      {"thrown text", [] { throw std::string("thrown text"); }, "thrown text"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Error seen = Error::New("sentinel");
    Catch(
        [&](Error e) {
          ++calls;
          seen = e;
          return Error();  // swallowed: nothing reported
        },
        c.op);
    EXPECT_EQ(calls, 1) << c.name;
    if (c.seen == nullptr) {
      EXPECT_FALSE(seen) << c.name;
    } else {
      EXPECT_EQ(seen.Text(), c.seen) << c.name;
    }
  }
  EXPECT_THAT(writer_.writes(), testing::IsEmpty());
}

TEST_F(TrapTest, HandlerResultIsReported) {
  Catch([](Error) { return Error::New("turned into failure"); }, [] {});
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_THAT(writes[0], StartsWith("turned into failure\n"));
}

TEST_F(TrapTest, ErrorsNobodyRaisedAreReportedWithTheTrapsFrames) {
  const struct {
    const char* name;
    std::function<void()> trap;
    const char* text;
  } cases[] = {
      {"handler turns a normal return into a failure",
       [] { Catch([](Error) { return Error::New("made by the handler"); }, [] {}); },
       "made by the handler"},
      {"operation set its own error result",
       [] {
         Error result;
         Catch(result, [&] { result = Error::New("set by the operation"); });
       },
       "set by the operation"},
  };
  for (const auto& c : cases) {
    const std::size_t before = writer_.writes().size();
    c.trap();
    const auto writes = writer_.writes();
    ASSERT_EQ(writes.size(), before + 1) << c.name;
    const auto lines = Lines(writes.back());
    ASSERT_GE(lines.size(), 2u) << c.name << ": no call-trace lines at level 2";
    EXPECT_EQ(lines[0], c.text) << c.name;
    for (std::size_t k = 1; k < lines.size(); ++k) {
      EXPECT_THAT(lines[k], StartsWith("- (")) << c.name;
      EXPECT_THAT(lines[k], Not(HasSubstr(") trisk::"))) << c.name;
    }
    EXPECT_THAT(lines, Contains(HasSubstr("_Test::TestBody"))) << c.name;
  }
}

TEST_F(TrapTest, RaisingHandlerLeavesTheTrap) {
  Error outer;
  Catch(outer, [] {
    Catch([](Error e) -> Error { trisk::Raise("handler: " + e.Text()); }, [] { Assert(false); });
  });
  EXPECT_EQ(outer.Text(), "handler: assertion failed");
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);  // only the outer trap reported
  EXPECT_THAT(writes[0], StartsWith("handler: assertion failed\n"));
}

TEST_F(TrapTest, InvalidHandlerRaisesAfterRunningTheOperation) {
  bool ran = false;
  Error err;
  Catch(err, [&] {
    Catch(42, [&] {
      ran = true;
      Assert(false, "lost");
    });
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(err.Text(), "trisk.Catch(): invalid arg type <int>");
  Catch(err, [] { Catch([](int) { return 0; }, [] {}); });
  EXPECT_THAT(err.Text(), StartsWith("trisk.Catch(): invalid arg type <"));
}

TEST_F(TrapTest, PercentInErrorTextReachesWriterUnchanged) {
  Catch([] { trisk::Raise(Error::New("50%s done %d")); });
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_THAT(writes[0], StartsWith("50%s done %d\n"));
}

TEST_F(TrapTest, ForeignExceptionTracesFromTheTrap) {
  Catch([] { throw std::runtime_error("from std"); });
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);
  const auto lines = Lines(writes[0]);
  EXPECT_EQ(lines[0], "from std");
  EXPECT_THAT(lines,
              Contains(HasSubstr("TrapTest_ForeignExceptionTracesFromTheTrap_Test::TestBody")));
}

TEST_F(TrapTest, LevelsFollowTheWriter) {
  const auto raise = [] { Assert(false, "x"); };
  SetLogWriter(nullptr);
  EXPECT_EQ(trisk::TraceLevel(), 0);
  Error err;
  Catch(err, raise);
  EXPECT_EQ(err.Text(), "x");  // handed over even though nothing is reported
  trisk::Log("silent");

  SetLogWriter(&platform::Stderr());
  EXPECT_EQ(trisk::TraceLevel(), 1);
  SetLogWriter(&platform::Stdout());
  EXPECT_EQ(trisk::TraceLevel(), 1);

  SetLogWriter(&writer_);
  EXPECT_EQ(trisk::TraceLevel(), 2);
  Catch(raise);
  const auto writes = writer_.writes();
  ASSERT_EQ(writes.size(), 1u);  // nothing arrived while the writer was off
  EXPECT_GT(Lines(writes[0]).size(), 1u);
}

TEST_F(TrapTest, LogAddsOneLineEnd) {
  trisk::Log("");
  trisk::Log("done\n");
  trisk::Log("n=%d", 3);
  trisk::Log("%s");
  EXPECT_THAT(writer_.writes(), ElementsAre("\n", "done\n", "n=3\n", "%!s(MISSING)\n"));
}

// Whatever an operation throws while no memory is left, the trap still takes it and returns:
// the error is one made in advance when no other can be made, and the report a fixed text.
TEST(NoMemoryTrapTest, TrapsReturnToTheirCallers) {
  FixedWriter writer;
  SetLogWriter(&writer);
  // Made while memory was there; throwing them needs none (a raise is moved, and made again
  // before each use).
  const Error raised_error = Error::New("raised before memory ran out");
  trisk::Raised raised(raised_error, {});
  const std::runtime_error foreign("thrown before");
  struct Case {
    const char* name;
    std::function<void()> op;
    const char* text;  // the error the trap hands over
    int errnum;
  };
  const Case cases[] = {
      {"failed allocation", [] { throw std::bad_alloc(); }, "std::bad_alloc", ENOMEM},
      {"failed allocation inside the operation", [] { Assert(false, std::string(100, 'x')); },
       "std::bad_alloc", ENOMEM},
      {"raise", [&] { throw std::move(raised); }, "raised before memory ran out", 0},
      // Its text cannot be copied into an error.
      {"std::exception", [&] { throw foreign; }, "std::bad_alloc", ENOMEM},
  };
  const std::function<void(const Case&, Error*)> forms[] = {
      [](const Case& c, Error* seen) { Catch(*seen, c.op); },
      [](const Case& c, Error* seen) {
        Catch(
            [&](Error e) {
              *seen = e;
              return e;
            },
            c.op);
      },
      [](const Case& c, Error*) { Catch(c.op); },
  };
  for (const Case& c : cases) {
    for (std::size_t form = 0; form < std::size(forms); ++form) {
      raised = trisk::Raised(raised_error, platform::StackTrace::Capture());
      Error seen;
      bool returned = false;
      const std::string before = writer.Text();
      {
        NoMemoryLeft no_memory;
        forms[form](c, &seen);
        returned = true;
      }
      EXPECT_TRUE(returned) << c.name << ", form " << form;
      if (form < 2) {
        EXPECT_EQ(seen.Text(), c.text) << c.name << ", form " << form;
        EXPECT_EQ(seen.Errnum(), c.errnum) << c.name << ", form " << form;
      }
      EXPECT_EQ(writer.Text().substr(before.size()), "std::bad_alloc\n")
          << c.name << ", form " << form;
    }
  }
  SetLogWriter(&platform::Stderr());
}

[[gnu::noinline]] std::vector<std::string> TraceFromHelper() { return trisk::Trace(); }
[[gnu::noinline]] std::vector<std::string> CallsHelper() { return TraceFromHelper(); }

TEST(TraceTest, StartsAtTheCallersCaller) {
  const std::vector<std::string> entries = CallsHelper();
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(entries[0],
              AllOf(StartsWith("("), HasSubstr("catch_test.cc:"),
                    testing::EndsWith(") trisk_test::(anonymous namespace)::CallsHelper")));
  EXPECT_THAT(entries, Not(Contains(HasSubstr("TraceFromHelper"))));
  EXPECT_THAT(entries, Not(Contains(HasSubstr(") trisk::"))));
  EXPECT_THAT(entries.back(), testing::EndsWith(") main"));
}

}  // namespace
}  // namespace trisk_test
