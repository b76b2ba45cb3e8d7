/*
 * Runs ReadManifest through a reader that hands out text in small pieces, checking how lines are
 * split and trimmed, the exact line-length limit and how reader errors come back. Also table-tests
 * RecordingName on valid dates, leap years, and malformed or out-of-range text.
 */
#include "station/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace station {
namespace {

using Table = std::map<std::string, std::string>;

// A reader over `text` that hands out at most `piece` bytes per call, so lines straddle reads.
ReadFn ReaderOf(const std::string& text, std::size_t piece) {
  // The position sits behind a shared_ptr because the lambda's call operator is const and ReadFn
  // may copy the lambda; every copy advances the same position. Once the text is used up, k is 0,
  // which signals the end.
  auto pos = std::make_shared<std::size_t>(0);
  return [text, piece, pos](char* buf, std::size_t n) -> platform::Result<std::size_t> {
    const std::size_t k = std::min({n, piece, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(ReadManifestTest, Lines) {
  struct Case {
    const char* name;
    std::string text;
    Table want;
  };
  const Case cases[] = {
      {"plain", "a=1\nb=2\n", {{"a", "1"}, {"b", "2"}}},
      {"last line without end", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"crlf", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"blanks around key, = and value", "  cameraCode \t=  cam 7  \n", {{"cameraCode", "cam 7"}}},
      {"two = ignored", "a=b=c\nd=1\n", {{"d", "1"}}},
      {"no = ignored", "just text\n\n", {}},
      {"empty value kept", "a=\n", {{"a", ""}}},
      {"later line replaces", "a=1\na=\n", {{"a", ""}}},
      {"keys are case-sensitive", "A=1\na=2\n", {{"A", "1"}, {"a", "2"}}},
      {"unicode blanks trimmed", "\u3000k\u00a0=\u2003v\u3000\n", {{"k", "v"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    // With a piece of 1, every line straddles reads and each byte causes a compaction; 1 << 20
    // exceeds the buffer, so there the reader is limited by n instead.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      platform::Result<Table> got = ReadManifest(ReaderOf(c.text, piece));
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReadManifestTest, LineLimit) {
  const std::size_t fit = kManifestLineLimit - 1;  // the line end takes the last byte
  struct Case {
    std::string text;
    bool ok;
  };
  // In the first case the line is 2 + 65533 bytes plus "\n", exactly 65536, so it just fits; one
  // more v fails. With "\r\n" the "\r" takes a byte, so the line holds one v fewer. The last case
  // fails on an unterminated run of 131072 bytes, even though its first line is fine.
  const Case cases[] = {
      {"k=" + std::string(fit - 2, 'v') + "\nz=1\n", true},
      {"k=" + std::string(fit - 1, 'v') + "\nz=1\n", false},
      {"k=" + std::string(fit - 3, 'v') + "\r\n", true},
      {"k=" + std::string(fit - 2, 'v') + "\r\n", false},
      {"a=1\n" + std::string(kManifestLineLimit * 2, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    platform::Result<Table> got = ReadManifest(ReaderOf(c.text, 4096));
    EXPECT_EQ(got.ok(), c.ok) << got.error();
    if (c.ok) {
      // The value's length is the offset of the first line end minus the two bytes of "k=".
      EXPECT_EQ(got->at("k").size(), c.text.find_first_of("\r\n") - 2);
    } else {
      EXPECT_EQ(got.error(), "manifest: line too long");
    }
  }
}

TEST(ReadManifestTest, ReaderErrorPassesThrough) {
  int calls = 0;
  platform::Result<Table> got =
      ReadManifest([&](char* buf, std::size_t) -> platform::Result<std::size_t> {
        // The second call fails after a good line: its error must pass through unchanged, and the
        // "a" read before it must not come back.
        if (calls++ == 0) {
          std::memcpy(buf, "a=1\n", 4);
          return std::size_t{4};
        }
        return platform::Fail("zip: CRC error");
      });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "zip: CRC error");
}

TEST(RecordingNameTest, Table) {
  struct Case {
    const char* date;
    const char* time;
    const char* want;  // "" when the text must be refused
  };
  // "10:0:00" fails because the minute needs two digits. "100:00:00" fails because the hour reader
  // takes "10" and then finds "0" where ":" belongs. "10:00:00." is extra text, since a fraction
  // needs a digit.
  const Case cases[] = {
      {"02/09/2026", "9:05:07", "20260209_090507"},
      {"02/09/2026", "09:05:07", "20260209_090507"},
      {"02/09/2026", "10:00:00.5", "20260209_100000"},
      {"02/09/2026", "10:00:00,123456789", "20260209_100000"},
      {"12/31/1999", "23:59:59", "19991231_235959"},
      {"02/29/2024", "00:00:00", "20240229_000000"},
      {"02/29/2000", "00:00:00", "20000229_000000"},
      {"2/9/2026", "9:05:07", ""},
      {"02/30/2026", "10:00:00", ""},
      {"02/29/2026", "10:00:00", ""},
      {"02/29/1900", "10:00:00", ""},
      {"13/01/2026", "10:00:00", ""},
      {"00/01/2026", "10:00:00", ""},
      {"01/00/2026", "10:00:00", ""},
      {"04/31/2026", "10:00:00", ""},
      {"02/09/2026", "24:00:00", ""},
      {"02/09/2026", "10:60:00", ""},
      {"02/09/2026", "10:00:60", ""},
      {"02/09/2026", "10:0:00", ""},
      {"02/09/2026", "100:00:00", ""},
      {"02/09/2026", "10:00:00.", ""},
      {"02/09/2026", "10:00:00 ", ""},
      {"02/09/2026", "10:00:00Z", ""},
      {"02/09/26", "10:00:00", ""},
      {"02-09-2026", "10:00:00", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    platform::Result<std::string> got = RecordingName(c.date, c.time);
    if (*c.want != '\0') {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // The error must hold the whole "date time" text; for two empty strings that text is a
      // single blank.
      EXPECT_NE(got.error().find(std::string(c.date) + " " + c.time), std::string::npos)
          << got.error();
    }
  }
}

}  // namespace
}  // namespace station
