/*
 * Drives the log step end to end through a capturing handler and checks the rendered entry bodies.
 * It covers placeholder filling, attribute order, value cleaning, the reserved "trace" and
 * "!BADKEY" keys, the per-thread template cache, fixed attributes, references and the debug
 * switch. One test removes the handler to reach the standard error path. Each fixture test resets
 * the process-wide switches before and after it runs.
 */
#include "zelk/base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/internal.h"
#include "zelk/test_util.h"

namespace zelk {
namespace {

class LogStepTest : public ::testing::Test {
 protected:
  // The debug switch and trace level are process-wide atomics, so each test starts from and leaves
  // behind the same state.
  void SetUp() override {
    Debug(false);
    Trace(0);
  }
  void TearDown() override {
    Debug(false);
    Trace(0);
  }

  // The bodies (entry text after the time stamp) of everything logged so far.
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const std::string& t : capture_.texts()) out.push_back(testing::Body(t));
    return out;
  }

  // A fixed zone keeps stamps independent of the host, and the capture handler holds every entry
  // of the test.
  testing::ScopedTimeZone tz_{"UTC"};
  testing::CaptureHandler capture_;
};

TEST_F(LogStepTest, PlaceholdersAndAttributes) {
  const std::vector<uint8_t> bytes{0xde, 0xad};
  struct Case {
    const char* name;
    std::function<void(const LogFunc&)> call;
    std::string want;
  };
  // Each case's want is the body after the stamp. Keys render in byte order, so "A" (0x41) comes
  // before "a" and "b". The key 2 in the bad-key case is no text, so an empty opaque value is
  // stored and parsing stops, dropping "b", "c" and "d". The "trace" value "3" is outside 0 to 2,
  // so it is removed without changing the level. "1\n2" cleans into a list and stays as an
  // attribute. A filled {{trace}} is erased before the level is read. The value "{{b}}" of a is
  // then filled by b.
  const Case cases[] = {
      {"no arguments", [](const LogFunc& f) { f("plain message"); }, "plain message\n"},
      {"all filled",
       [](const LogFunc& f) {
         f("CRC mismatch: file={{file}}, chunk={{chunk}}, expect={{expect}}, actual={{actual}}",
           "file", "a.tar", "chunk", 3, "expect", Hex32{43981}, "actual", Hex32{0xffffffff});
       },
       "CRC mismatch: file=a.tar, chunk=3, expect=0000abcd, actual=ffffffff\n"},
      {"unused argument below", [](const LogFunc& f) { f("got {{n}}", "n", 1, "extra", "x"); },
       "got 1\n  extra: x\n"},
      {"missing placeholder stays", [](const LogFunc& f) { f("got {{n}} and {{m}}", "n", 1); },
       "got 1 and {{m}}\n"},
      {"non-word keys are no placeholders",
       [](const LogFunc& f) { f("{{a-b}} {{a.b}} {{文件}}", "a-b", 1, "a.b", 2, "文件", "x"); },
       "{{a-b}} {{a.b}} {{文件}}\n  a-b: 1\n  a.b: 2\n  文件: x\n"},
      {"repeated placeholder", [](const LogFunc& f) { f("{{x}}/{{x}}", "x", "v"); }, "v/v\n"},
      {"list fills with line feeds", [](const LogFunc& f) { f("err: {{e}}", "e", "one\ntwo"); },
       "|\n  err: one\n  two\n"},
      {"bytes fill as hex", [&](const LogFunc& f) { f("crc {{b}}", "b", bytes); }, "crc dead\n"},
      {"none value", [](const LogFunc& f) { f("v", "k", nullptr); }, "v\n  k: <nil>\n"},
      {"odd arguments drop the last", [](const LogFunc& f) { f("m", "a", 1, "b"); }, "m\n  a: 1\n"},
      {"bad key stops parsing", [](const LogFunc& f) { f("m", "a", 1, 2, "b", "c", "d"); },
       "m\n  !BADKEY: \n  a: 1\n"},
      {"attribute order A a b", [](const LogFunc& f) { f("m", "b", 1, "A", 2, "a", 3); },
       "m\n  A: 2\n  a: 3\n  b: 1\n"},
      {"two-line value", [](const LogFunc& f) { f("m", "out", "line 1\r\nline 2\n\n"); },
       "m\n  out: |\n    line 1\n    line 2\n"},
      {"empty value", [](const LogFunc& f) { f("m", "k", ""); }, "m\n  k: \n"},
      {"empty byte list", [](const LogFunc& f) { f("m", "k", std::vector<uint8_t>{}); },
       "m\n  k: |\n    \n"},
      {"two-line message", [](const LogFunc& f) { f("a\nb"); }, "|\n  a\n  b\n"},
      {"trace 3 is removed", [](const LogFunc& f) { f("m", "trace", "3"); }, "m\n"},
      {"multi-line trace stays", [](const LogFunc& f) { f("m", "trace", "1\n2"); },
       "m\n  trace: |\n    1\n    2\n"},
      {"trace placeholder uses the default level",
       [](const LogFunc& f) { f("level {{trace}}", "trace", "2"); }, "level 2\n"},
      {"replacement is seen by later placeholders",
       [](const LogFunc& f) { f("{{a}} {{b}}", "a", "{{b}}", "b", "x"); }, "x x\n"},
  };
  // A fresh logger without fixed attributes per case, and exactly one new entry each, keep the
  // cases apart.
  for (const Case& c : cases) {
    const std::size_t before = capture_.texts().size();
    c.call(NewLogger());
    const std::vector<std::string> bodies = Bodies();
    ASSERT_EQ(bodies.size(), before + 1) << c.name;
    EXPECT_EQ(bodies.back(), c.want) << c.name;
  }
}

TEST_F(LogStepTest, TemplatesSeenAgainFillTheSameWay) {
  // More distinct templates than a thread remembers, each logged twice with other values, and
  // templates too long to be remembered at all.
  const LogFunc f = NewLogger();
  std::vector<std::string> templates, want;
  for (int i = 0; i < 40; ++i) {
    // Forty templates overflow the sixteen cache slots, so the second round refills evicted slots.
    // Since i % 3 can be 2, some templates hold {{b2}}, which no argument fills, so it stays
    // literal.
    templates.push_back("t" + std::to_string(i) + " {{a}} {{b" + std::to_string(i % 3) + "}}");
  }
  // These two exceed the 512-character limit, so they are matched on every call and never stored.
  templates.push_back(std::string(600, '.') + "{{a}}");
  templates.push_back(std::string(600, '-') + "{{a}} {{a}}");
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < templates.size(); ++i) {
      const std::string a = std::to_string(round * 1000 + static_cast<int>(i));
      f(templates[i], "a", a, "b0", "x", "b1", "y");
      std::string body = templates[i];
      for (const auto& [from, to] :
           {std::pair<std::string, std::string>{"{{a}}", a}, {"{{b0}}", "x"}, {"{{b1}}", "y"}}) {
        // Replaces every occurrence, as a repeated placeholder is filled at each place.
        for (std::size_t at; (at = body.find(from)) != std::string::npos;) {
          body.replace(at, from.size(), to);
        }
      }
      body += "\n";
      // Pairs that filled no placeholder of this template are written below it.
      if (templates[i].find("{{b0}}") == std::string::npos) body += "  b0: x\n";
      if (templates[i].find("{{b1}}") == std::string::npos) body += "  b1: y\n";
      want.push_back(body);
    }
  }
  EXPECT_EQ(Bodies(), want);
}

// parse copies the fixed map first and then sets the call's pairs, so the call's port 1 wins. In
// the second call, svc fills the placeholder and is erased, leaving the fixed port.
TEST_F(LogStepTest, FixedAttributesAreOverriddenByTheCall) {
  const LogFunc f = NewLogger("svc", "ingest", "port", 24737);
  f("m", "port", 1);
  f("{{svc}} up");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"m\n  port: 1\n  svc: ingest\n",
                                                "ingest up\n  port: 24737\n"}));
}

// The logger keeps a reference, not the value 1, so both entries show 5, below the message and in
// the placeholder.
TEST_F(LogStepTest, ReferenceRenderedWhenWritten) {
  int count = 1;
  const LogFunc f = NewLogger("count", &count);
  count = 5;
  f("a");
  f("b {{count}}");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"a\n  count: 5\n", "b 5\n"}));
}

TEST_F(LogStepTest, TraceLevels) {
  // Levels above 2 are clamped to 2.
  Trace(7);
  EXPECT_EQ(internal::g_trace_level.load(), 2);

  const LogFunc f = NewLogger();
  Trace(0);
  f("none");
  f("all", "trace", "2");
  // An integer 1 is expected to act like the text "1" and select level 1.
  f("one", "trace", 1);
  Trace(2);
  // "x" is no valid level, so the default 2 applies, yet the key is still removed.
  f("default", "trace", "x");
  f("off", "trace", "0");
  const std::vector<Attrs> attrs = capture_.attrs();
  ASSERT_EQ(attrs.size(), 5u);
  auto frames = [&](std::size_t i) -> std::vector<std::string> {
    const AttrValue* v = attrs[i].Find("callstack");
    if (v == nullptr) return {};
    return std::get<std::vector<std::string>>(v->v);
  };
  EXPECT_TRUE(frames(0).empty());
  ASSERT_GE(frames(1).size(), 2u);
  // Level 1 keeps only the innermost listed frame: the log step itself.
  ASSERT_EQ(frames(2).size(), 1u);
  EXPECT_NE(frames(2)[0].find("zelk::internal::log"), std::string::npos) << frames(2)[0];
  // Both traces start at the same innermost frame, the log step.
  EXPECT_EQ(frames(1)[0], frames(2)[0]);
  EXPECT_GE(frames(3).size(), 2u);
  EXPECT_EQ(attrs[4].Find("callstack"), nullptr);
  for (const Attrs& a : attrs) EXPECT_EQ(a.Find("trace"), nullptr);
  // The whole trace reaches this test's own frame.
  bool found = false;
  for (const std::string& frame : frames(1))
    found |= frame.find("TraceLevels") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(LogStepTest, DebuggerFollowsTheSwitch) {
  const LogFunc debug = NewDebugger("k", "v");
  debug("hidden");
  Debug(true);
  debug("shown");
  Debug(false);
  debug("hidden again");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"shown\n  k: v\n"}));
}

// With the slot empty, the entry is flushed to standard error. The previous handler is restored
// before any assertion can end the test.
TEST(LogStepStderrTest, WithoutHandlerEntriesGoToStandardError) {
  testing::ScopedTimeZone tz("UTC");
  Handler* previous = internal::SetHandler(nullptr);
  ::testing::internal::CaptureStderr();
  NewLogger()("to stderr {{x}}", "x", 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  internal::SetHandler(previous);
  EXPECT_EQ(testing::Body(err), "to stderr 1\n");
  // Every entry starts with "- " before its stamp.
  EXPECT_EQ(err.rfind("- ", 0), 0u);
}

}  // namespace
}  // namespace zelk
