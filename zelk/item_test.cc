/*
 * Tests how LogItem lays out its text and how Flush reports a short write. Each test fixes the
 * time zone with testing::ScopedTimeZone and builds entries through Item at the fixed instant
 * kWhen. It then compares what Render produces with literal text, often only the part that
 * testing::Body keeps after the stamp.
 */
#include "zelk/item.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "zelk/internal.h"
#include "zelk/test_util.h"

namespace zelk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-02-09 15:30:00.987654 UTC
const system_clock::time_point kWhen =
    system_clock::time_point(seconds(1770651000)) + std::chrono::microseconds(987654);

// Collects AppendTo's output in a fresh string, so each comparison sees exactly one entry.
std::string Render(const LogItem& item) {
  std::string out;
  item.AppendTo(&out);
  return out;
}

// Every entry gets kWhen, so its stamp depends only on the zone the test has set.
LogItem Item(std::string mesg, Attrs attrs = {}) {
  LogItem item;
  item.When = kWhen;
  item.Mesg = std::move(mesg);
  item.Attr = std::move(attrs);
  return item;
}

TEST(LogItemTest, TimeStampInZones) {
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"UTC", "- 20260209_153000.987Z: hi\n"},  // milliseconds cut, not rounded
      {"Asia/Shanghai", "- 20260209_233000.987+0800: hi\n"},
      {"America/St_Johns", "- 20260209_120000.987-0330: hi\n"},
  };
  for (const Case& c : cases) {
    testing::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(Render(Item("hi")), c.want) << c.tz;
  }
}

// Instants before the epoch go to the earlier millisecond: -1 ms is shown as 23:59:59.999 of the
// day before, not as .000.
TEST(LogItemTest, TimeStampAtTheEdges) {
  testing::ScopedTimeZone tz("UTC");
  struct Case {
    int64_t unix_ms;
    std::string want;
  };
  const Case cases[] = {
      {0, "- 19700101_000000.000Z: hi\n"},
      {-1, "- 19691231_235959.999Z: hi\n"},  // before the epoch: still cut, not rounded
      {-9000000000000 + 7, "- 16841019_080000.007Z: hi\n"},
      {9000000000000 + 70, "- 22550314_160000.070Z: hi\n"},
  };
  for (const Case& c : cases) {
    LogItem item = Item("hi");
    item.When = system_clock::time_point(milliseconds(c.unix_ms));
    EXPECT_EQ(Render(item), c.want) << c.unix_ms;
  }
}

// The cases show that carriage returns, trailing blank lines and outer white space are dropped,
// and that text of more than one line switches to the "|" block form.
TEST(LogItemTest, MessageLayout) {
  testing::ScopedTimeZone tz("UTC");
  struct Case {
    const char* name;
    std::string mesg;
    std::string want_body;
  };
  const Case cases[] = {
      {"one line", "CRC mismatch", "CRC mismatch\n"},
      {"two lines", "first\nsecond", "|\n  first\n  second\n"},
      {"crlf and trailing blank lines", "a\r\nb\r\n\r\n  ", "|\n  a\n  b\n"},
      {"empty", "", "\n"},
      {"white space only", " \t\n ", "\n"},
      {"control removed, chinese kept", "开始\x1b处理", "开始处理\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::Body(Render(Item(c.mesg))), c.want_body) << c.name;
  }
}

// Keys come out in byte order ("!" < "A" < "a" < "b"), with callstack always last. An empty Bytes
// value still takes the block form with one empty indented line, and Ref prints its pointee
// through RenderPointee.
TEST(LogItemTest, AttributesInByteOrderWithEachValueForm) {
  testing::ScopedTimeZone tz("UTC");
  int n = 7;
  Attrs attrs;
  attrs.Set("b", AttrValue{"two"});
  attrs.Set("a", AttrValue{""});
  attrs.Set("A", AttrValue{std::vector<std::string>{"x", "y"}});
  attrs.Set("ref", AttrValue{Ref{&n, &internal::RenderPointee<int>}});
  attrs.Set("raw", AttrValue{Bytes{""}});
  attrs.Set("!BADKEY", AttrValue{Opaque{}});
  attrs.Set("callstack", AttrValue{std::vector<std::string>{"(a.cc:1) f", "(b.cc:2) g"}});
  EXPECT_EQ(Render(Item("m", attrs)),
            "- 20260209_153000.987Z: m\n"
            "  !BADKEY: \n"
            "  A: |\n"
            "    x\n"
            "    y\n"
            "  a: \n"
            "  b: two\n"
            "  raw: |\n"
            "    \n"
            "  ref: 7\n"
            "  callstack:\n"
            "  - (a.cc:1) f\n"
            "  - (b.cc:2) g\n");
}

TEST(LogItemTest, EmptyCallstackWritesNothing) {
  testing::ScopedTimeZone tz("UTC");
  Attrs attrs;
  attrs.Set("callstack", AttrValue{std::vector<std::string>{}});
  EXPECT_EQ(testing::Body(Render(Item("m", attrs))), "m\n");
}

TEST(LogItemTest, HexDumpWithShortLastLine) {
  testing::ScopedTimeZone tz("UTC");
  std::string bytes = "0123456789abcdef";
  bytes += std::string("\x00\x7f\x80 ~Z", 6);
  Attrs attrs;
  attrs.Set("data", AttrValue{Bytes{bytes}});
  EXPECT_EQ(testing::Body(Render(Item("dump", attrs))),
            "dump\n"
            "  data: |\n"
            "    00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "    00000010  00 7f 80 20 7e 5a                                 |... ~Z|\n");
}

// With an empty indent, the 8 offset digits and their gap take 10 columns, each group of eight
// bytes takes 23, and two spaces sit between the groups and before the bar: 10+23+2+23+2 = 60 for
// any row length.
TEST(LogItemTest, HexDumpFirstBarColumnIsFixed) {
  for (std::size_t n = 1; n <= 16; ++n) {
    std::string out;
    internal::AppendHexDump(&out, std::string(n, 'x'), "");
    EXPECT_EQ(out.find('|'), 60u) << n;
    EXPECT_EQ(out.substr(out.size() - n - 3), "|" + std::string(n, 'x') + "|\n") << n;
  }
}

class ShortWriter : public platform::Writer {
 public:
  // Takes only half of each write, so Flush sees fewer bytes written than it passed.
  std::size_t Write(std::string_view bytes) override { return bytes.size() / 2; }
};

TEST(LogItemTest, FlushReportsShortWrite) {
  ShortWriter w;
  // A true Error here means the short write was reported.
  EXPECT_TRUE(Item("m").Flush(w));
}

}  // namespace
}  // namespace zelk
