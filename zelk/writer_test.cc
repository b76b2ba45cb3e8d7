/*
 * Tests that the writer from NewWriter turns byte writes into log lines. It holds a partial tail
 * until its line feed arrives and cuts lines longer than Writer::kMaxLine without splitting a
 * UTF-8 character. It attaches the given attributes to each line, obeys the Debug switch when
 * gated, and keeps each Write's lines together under concurrent callers. Results are read back
 * from a CaptureHandler as message bodies.
 */
#include "zelk/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zelk/base.h"
#include "zelk/internal.h"
#include "zelk/test_util.h"

namespace zelk {
namespace {

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug off lets a gated writer drop lines until a test turns the switch on.
    Debug(false);
    Trace(2);  // writer lines must carry no call stack whatever the default says
  }
  void TearDown() override {
    // Resetting both switches keeps one test's settings from reaching the next.
    Debug(false);
    Trace(0);
  }

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& t : capture_.texts()) out.push_back(testing::Body(t));
    return out;
  }

  testing::ScopedTimeZone tz_{"UTC"};
  testing::CaptureHandler capture_;
};

TEST_F(WriterTest, CutsLines) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"tail kept until its line ends", {"a\nb", "c\n"}, {"a\n", "bc\n"}},
      {"single line feed", {"\n"}, {"\n"}},
      {"three lines in one write", {"x\n\ny\n"}, {"x\n", "\n", "y\n"}},
      {"nothing", {""}, {}},
      {"carriage return cleaned later", {"dos\r\n"}, {"dos\n"}},
      {"unterminated tail is not logged", {"partial"}, {}},
  };
  for (const Case& c : cases) {
    // A fresh handler per case, so each case sees only its own writer's lines.
    testing::CaptureHandler capture;
    auto w = NewWriter(false);
    // Write reports the full input length even when it logs nothing yet, as in the "partial" case.
    for (const std::string& s : c.writes) EXPECT_EQ(w->Write(s), s.size()) << c.name;
    std::vector<std::string> got;
    for (const std::string& t : capture.texts()) got.push_back(testing::Body(t));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(WriterTest, AttributesOnEveryLineWithoutCallStack) {
  // Arguments after the gate flag are key/value pairs.
  auto w = NewWriter(false, "basename", "python.output", "trace", "2");
  w->Write("first\nsecond\n");
  w->Write("to {{basename}}\nthird\n");
  const std::vector<Attrs> attrs = capture_.attrs();
  ASSERT_EQ(attrs.size(), 4u);
  const std::vector<std::string> bodies = Messages();
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    // Neither a call stack nor the passed trace pair appears, despite Trace(2) in SetUp.
    EXPECT_EQ(attrs[i].Find("callstack"), nullptr) << i;
    EXPECT_EQ(attrs[i].Find("trace"), nullptr) << i;
  }
  EXPECT_EQ(*attrs[0].Find("basename"), AttrValue{"python.output"});
  EXPECT_EQ(*attrs[3].Find("basename"), AttrValue{"python.output"});
  // The placeholder takes the file name into the message and that one line goes to "log".
  EXPECT_EQ(attrs[2].Find("basename"), nullptr);
  EXPECT_EQ(bodies[2], "to python.output\n");
}

TEST_F(WriterTest, GatedWriterFollowsTheDebugSwitch) {
  auto w = NewWriter(true);
  EXPECT_EQ(w->Write("dropped\n"), 8u);
  Debug(true);
  EXPECT_EQ(w->Write("kept\n"), 5u);
  EXPECT_EQ(Messages(), std::vector<std::string>{"kept\n"});
}

TEST_F(WriterTest, LongLinesAreLoggedInBoundedPieces) {
  auto w = NewWriter(false);
  const std::size_t max = Writer::kMaxLine;
  w->Write(std::string(max, 'a'));  // exactly the bound: still waiting for its line end
  EXPECT_TRUE(capture_.texts().empty());
  // The buffer now holds max+1 bytes, so the first max go out with a line feed added and "b" stays
  // behind.
  w->Write("b");  // one byte past the bound: the first piece goes out
  ASSERT_EQ(capture_.texts().size(), 1u);
  EXPECT_EQ(Messages()[0], std::string(max, 'a') + "\n");
  // Buffered "b" plus 3*max c's and the feed make pieces of max, max and max bytes, then the last
  // c with its feed: five lines in all.
  w->Write(std::string(3 * max, 'c') + "\n");
  const std::vector<std::string> got = Messages();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], "b" + std::string(max - 1, 'c') + "\n");
  EXPECT_EQ(got[4], std::string(1, 'c') + "\n");
  // A cut never splits a character: 中 is three bytes.
  testing::CaptureHandler chinese;
  std::string text(max - 1, 'x');
  text += "中文\n";
  // A cut at max would fall inside 中's three bytes, so it moves back to max-1 and 中文 goes whole to
  // the second piece.
  w->Write(text);
  const std::vector<std::string> pieces = chinese.texts();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(testing::Body(pieces[1]), "中文\n");
}

TEST_F(WriterTest, ConcurrentWritesNeverInterleaveLines) {
  auto w = NewWriter(false);
  constexpr int kThreads = 8;
  constexpr int kWrites = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      const std::string id = std::to_string(t);
      for (int i = 0; i < kWrites; ++i) w->Write(id + "-a\n" + id + "-b\n" + id + "-c\n");
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> got = Messages();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kWrites * 3));
  // Each group of three must be one thread's a, b, c in order.
  for (std::size_t i = 0; i < got.size(); i += 3) {
    const std::string id = got[i].substr(0, got[i].find('-'));
    EXPECT_EQ(got[i], id + "-a\n");
    EXPECT_EQ(got[i + 1], id + "-b\n");
    EXPECT_EQ(got[i + 2], id + "-c\n");
  }
}

}  // namespace
}  // namespace zelk
