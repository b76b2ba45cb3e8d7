#include "platform/stacktrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/capturers.h"
#include "platform/testing/wait_until.h"

namespace stacktrace_test {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;

TEST(ShortFunctionNameTest, Table) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"main", "main"},
      {"void trisk::Assert<bool>(bool const&)", "trisk::Assert<bool>"},
      {"app::Inner(int)", "app::Inner"},
      {"std::vector<int, std::allocator<int> > ns::Make<int>(int)", "ns::Make<int>"},
      {"char const* ns::Name()", "ns::Name"},
      {"unsigned long ns::Count()", "ns::Count"},
      {"ns::(anonymous namespace)::Helper(int)", "ns::(anonymous namespace)::Helper"},
      {"Foo::Run()::{lambda()#1}::operator()() const", "Foo::Run::{lambda()#1}::operator()"},
      {"ns::T::operator<(ns::T const&) const", "ns::T::operator<"},
      {"ns::T::operator bool() const", "ns::T::operator bool"},
      {"trisk::Trace[abi:cxx11]()", "trisk::Trace"},
      {"ns::F(int) [clone .cold]", "ns::F"},
      {"main.cold", "main"},
      {"Report.part.0", "Report"},
      {"A::F() const::{lambda()#1}::operator()() const::{lambda(int)#2}::operator()(int) const",
       "A::F::{lambda()#1}::operator()::{lambda(int)#2}::operator()"},
      {"A::G() &&::{lambda()#1}::operator()() const", "A::G::{lambda()#1}::operator()"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ShortFunctionName(c.in), c.want) << c.in;
}

[[gnu::noinline]] platform::StackTrace CaptureHere() { return platform::StackTrace::Capture(); }
[[gnu::always_inline]] inline platform::StackTrace InlinedCapture() { return CaptureHere(); }
[[gnu::noinline]] platform::StackTrace Outer() { return InlinedCapture(); }

TEST(StackTraceTest, SymbolisesInlinedFramesAsTheirOwn) {
  const std::vector<platform::Frame> frames = platform::Symbolize(Outer());
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].function, "stacktrace_test::(anonymous namespace)::CaptureHere");
  // Expanded inline, and of internal linkage: named from the scopes around it all the same.
  EXPECT_EQ(frames[1].function, "stacktrace_test::(anonymous namespace)::InlinedCapture");
  EXPECT_EQ(frames[2].function, "stacktrace_test::(anonymous namespace)::Outer");
  EXPECT_THAT(frames[0].file, HasSubstr("stacktrace_test.cc"));
  EXPECT_GT(frames[0].line, 0);
}

TEST(StackTraceTest, FilterDropsPrefixesRuntimeAndWhatLiesPastMain) {
  const std::vector<platform::Frame> frames = {
      {"a.cc", 1, "trisk::Assert<bool>"},
      {"b.cc", 2, "app::Work"},
      {"/usr/include/c++/12/bits/invoke.h", 61, "std::__invoke_impl<void>"},
      {"", 0, "__libc_something"},
      {"?", 0, "app::Inlined"},
      {"c.cc", 3, ""},
      {"d.cc", 4, "platform::Helper"},
      {"e.cc", 5, "main"},
      {"../csu/libc-start.c", 360, "__libc_start_main_impl"},
  };
  constexpr std::string_view kDrop[] = {"trisk::", "platform::"};
  const std::vector<platform::Frame> kept = platform::FilterFrames(frames, kDrop);
  std::vector<std::string> names;
  for (const auto& f : kept) names.push_back(f.function);
  EXPECT_THAT(names, testing::ElementsAre("app::Work", "app::Inlined", "main"));
  EXPECT_EQ(platform::FrameEntry(kept[0]), "(b.cc:2) app::Work");
}

TEST(StackTraceTest, CaptureReachesMain) {
  const auto frames = platform::FilterFrames(platform::Symbolize(Outer()), {});
  EXPECT_THAT(frames, Contains(Field(&platform::Frame::function, "main")));
  EXPECT_THAT(frames,
              Contains(Field(&platform::Frame::function, HasSubstr("SymbolisesInlined"))).Times(0));
}

using capturers::CaptureAt;
using capturers::CapturerName;
using capturers::kCapturers;

TEST(StackTraceTest, MoreAddressesThanAreKeptEachKeepTheirOwnFrames) {
  // Forward, then backward: the second pass first meets the addresses still kept, then those
  // that had to make room.
  for (std::size_t n = 0; n < kCapturers; ++n) {
    const std::vector<platform::Frame> frames = platform::Symbolize(CaptureAt(n));
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0].function, CapturerName(n));
  }
  for (std::size_t n = kCapturers; n-- > 0;) {
    const std::vector<platform::Frame> frames = platform::Symbolize(CaptureAt(n));
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0].function, CapturerName(n));
    EXPECT_THAT(frames[0].file, HasSubstr("capturers.cc"));
  }
}

TEST(StackTraceTest, ThreadsSymboliseAtOnce) {
  // Each thread has addresses of its own, unseen at first, and then seen, and one all share.
  constexpr std::size_t kThreads = 4, kEach = 20;
  const std::vector<platform::Frame> outer = platform::Symbolize(Outer());
  std::vector<std::string> wrong[kThreads];
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &outer, &wrong] {
      for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t n = t * kEach; n < (t + 1) * kEach; ++n) {
          const std::vector<platform::Frame> frames = platform::Symbolize(CaptureAt(n));
          if (frames.empty() || frames[0].function != CapturerName(n)) {
            wrong[t].push_back(CapturerName(n));
          }
          const std::vector<platform::Frame> again = platform::Symbolize(Outer());
          if (again.size() < 3 || again[2].function != outer[2].function) {
            wrong[t].push_back("Outer");
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_THAT(wrong[t], testing::IsEmpty()) << t;
}

TEST(StackTraceTest, UnseenAddressesAfterAQuietPeriodAreSymbolisedAgain) {
  ASSERT_EQ(platform::Symbolize(CaptureAt(0)).at(0).function, CapturerName(0));
  // The debug information has been released meanwhile; it is read again for what is unseen.
  std::this_thread::sleep_for(platform::kSymbolizeQuietPeriod + std::chrono::seconds(1));
  EXPECT_EQ(platform::Symbolize(CaptureAt(1)).at(0).function, CapturerName(1));
  EXPECT_EQ(platform::Symbolize(CaptureAt(0)).at(0).function, CapturerName(0));
}

// Whether this process holds its own executable open, as it does while it reads its debug
// information.
bool ReadsOwnExecutable() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == exe) return true;
  }
  return false;
}

TEST(StackTraceTest, IdleDebugInformationIsLetGoByTheNextReportOrByTheReaper) {
  // More addresses than the cache holds: some have to be read from the debug information.
  // The addresses of `cached` are the last ones read, so they are held afterwards.
  const platform::StackTrace cached = CaptureAt(kCapturers - 1);
  auto read_many = [&] {
    for (std::size_t n = 0; n < kCapturers; ++n) (void)platform::Symbolize(CaptureAt(n));
    (void)platform::Symbolize(cached);
  };

  read_many();
  ASSERT_TRUE(ReadsOwnExecutable());
  std::this_thread::sleep_for(platform::kSymbolizeQuietPeriod + std::chrono::seconds(1));
  // No report starts a thread, so without a reaper nothing has let it go yet; the next report
  // does, even one that reads nothing.
  EXPECT_TRUE(ReadsOwnExecutable());
  EXPECT_EQ(platform::Symbolize(cached).at(0).function, CapturerName(kCapturers - 1));
  EXPECT_FALSE(ReadsOwnExecutable());

  ASSERT_TRUE(platform::StartSymbolizeReaper().ok());
  ASSERT_TRUE(platform::StartSymbolizeReaper().ok());  // once is enough; again does nothing
  read_many();
  EXPECT_TRUE(platform::testing::WaitUntil([] { return !ReadsOwnExecutable(); }));
}

}  // namespace
}  // namespace stacktrace_test
