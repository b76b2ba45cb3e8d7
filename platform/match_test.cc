/*
 * Table tests for Match cover stars that stop at slashes, backtracking, classes, escapes, UTF-8
 * characters and malformed patterns. Glob tests list one real directory.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

// The error text Match returns for a malformed pattern.
constexpr char kBad[] = "syntax error in pattern";

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
  const char* error;  // "" when the pattern is well-formed
};

constexpr MatchCase kMatchCases[] = {
    {"abc", "abc", true, ""},
    {"*", "abc", true, ""},
    {"*", "", true, ""},
    {"*c", "abc", true, ""},
    {"a*", "a", true, ""},
    {"a*", "abc", true, ""},
    {"*x", "xxx", true, ""},
    {"log.*", "log.20240501-101500_000001.gz", true, ""},
    {"log.*", "log", false, ""},
    {"log.*", "logs.1", false, ""},
    // Stars and question marks stop at a slash.
    {"a*", "ab/c", false, ""},
    {"a*/b", "abc/b", true, ""},
    {"a*/b", "a/c/b", false, ""},
    {"a?b", "a/b", false, ""},
    {"a*b", "a/b", false, ""},
    // Backtracking over several stars.
    {"a*b*c*d*e*/f", "axbxcxdxe/f", true, ""},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, ""},
    {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, ""},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, ""},
    {"a*b?c*x", "abxbbxdbxebxczzx", true, ""},
    {"a*b?c*x", "abxbbxdbxebxczzy", false, ""},
    // Classes, ranges and negation.
    {"ab[c]", "abc", true, ""},
    {"ab[b-d]", "abc", true, ""},
    {"ab[e-g]", "abc", false, ""},
    {"ab[^c]", "abc", false, ""},
    {"ab[^b-d]", "abc", false, ""},
    {"ab[^e-g]", "abc", true, ""},
    {"[0-9][0-9]", "42", true, ""},
    {"[0-9][0-9]", "4x", false, ""},
    // Escapes.
    {"a\\*b", "a*b", true, ""},
    {"a\\*b", "ab", false, ""},
    {"\\[x]", "[x]", true, ""},
    {"[\\]a]", "]", true, ""},
    {"[\\-]", "-", true, ""},
    {"[x\\-]", "x", true, ""},
    {"[x\\-]", "-", true, ""},
    {"[x\\-]", "z", false, ""},
    {"[\\-x]", "-", true, ""},
    {"[\\-x]", "a", false, ""},
    // Whole UTF-8 characters.
    {"a?b", "a\u263ab", true, ""},
    {"a[^a]b", "a\u263ab", true, ""},
    {"a???b", "a\u263ab", false, ""},
    {"[a-\u03b6]*", "\u03b1", true, ""},
    {"*[a-\u03b6]", "A", false, ""},
    {"\u65e5\u5fd7?", "\u65e5\u5fd7\u4e00", true, ""},
    // The name is never a pattern.
    {"x", "[", false, ""},
    {"[[]", "[", true, ""},
    // Malformed patterns fail even where the name already failed to match.
    {"[]a]", "]", false, kBad},
    {"[-]", "-", false, kBad},
    {"[x-]", "x", false, kBad},
    {"[x-]", "z", false, kBad},
    {"[-x]", "x", false, kBad},
    {"\\", "a", false, kBad},
    {"[a-b-c]", "a", false, kBad},
    {"[", "a", false, kBad},
    {"[^", "a", false, kBad},
    {"[^bc", "a", false, kBad},
    {"a[", "a", false, kBad},
    {"a[", "ab", false, kBad},
    {"a[", "x", false, kBad},
    {"a/b[", "x", false, kBad},
    {"x*[", "y", false, kBad},
    {"[\xff]", "a", false, kBad},
};

TEST(MatchTest, Cases) {
  for (const MatchCase& c : kMatchCases) {
    Result<bool> m = Match(c.pattern, c.name);
    // The error text is compared on every row, and the boolean only where the pattern parsed.
    EXPECT_EQ(m.error(), c.error) << c.pattern << " ~ " << c.name;
    if (m.ok()) {
      EXPECT_EQ(*m, c.match) << c.pattern << " ~ " << c.name;
    }
  }
}

// Creates an empty file and reports whether PublishFile succeeded.
bool Touch(const std::string& path) { return PublishFile(path, "").ok(); }

TEST(GlobTest, MatchesNamesOnlyAndTakesTheDirectoryLiterally) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // A directory whose name holds wildcard characters, beside one its pattern would match.
  const std::string dir = tmp / "logs*[1]";
  const std::string lookalike = tmp / "logsX1";
  ASSERT_TRUE(MkdirAll(dir, 0755).ok());
  ASSERT_TRUE(MkdirAll(lookalike, 0755).ok());
  // "log" and "other.1" are the names that must not match, since "log.*" needs the dot.
  for (const char* name : {"log.2", "log.1.gz", "log", "other.1", "log.d"}) {
    ASSERT_TRUE(Touch(dir + "/" + name));
  }
  // A subdirectory, so the result shows Glob filters by name and not by file type.
  ASSERT_TRUE(MkdirAll(dir + "/log.dir", 0755).ok());
  ASSERT_TRUE(Touch(lookalike + "/log.9"));

  Result<std::vector<std::string>> got = Glob(dir, "log.*");
  ASSERT_TRUE(got.ok()) << got.error();
  // The expected list is in byte order, and log.9 from the lookalike directory is absent.
  EXPECT_EQ(*got, (std::vector<std::string>{"log.1.gz", "log.2", "log.d", "log.dir"}));
}

TEST(GlobTest, BadPatternFailsAndAMissingDirectoryMatchesNothing) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // Glob checks the pattern with Match against an empty name before reading the directory, so the
  // malformed class fails even though the directory exists.
  EXPECT_EQ(Glob(tmp.path(), "log.[").error(), kBad);
  // A missing directory is not an error and yields an empty list.
  Result<std::vector<std::string>> none = Glob(tmp / "missing", "*");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace platform
