/*
 * Tests FlagSet with the station's two options: every accepted form of -config and -version, the
 * help flags, and each error text followed by the usage. It also checks the layout of Defaults for
 * short, long, multi-line and quoted entries. Each case builds a fresh Station, so targets and
 * output start from their defaults.
 */
#include "platform/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace platform {
namespace {

constexpr char kDefaultConfig[] = "/opt/st/cfg/settings.yaml";
constexpr char kUsage[] =
    "Usage of revevaz:\n"
    "  -config string\n"
    "    \tconfiguration file (default \"/opt/st/cfg/settings.yaml\")\n"
    "  -version\n"
    "    \tshow version information\n";

// The options of the station, parsed into fresh targets for each case.
struct Station {
  std::string config;
  bool version = false;
  std::ostringstream out;
  FlagSet flags{"revevaz"};

  // SetOutput comes first, so anything a parse prints lands in out, where the empty-output checks
  // can see it.
  Station() {
    flags.SetOutput(&out);
    flags.String("config", &config, kDefaultConfig, "configuration file");
    flags.Bool("version", &version, false, "show version information");
  }
};

TEST(FlagSetTest, AcceptsEveryOptionForm) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool version;
    std::vector<std::string> rest;
  };
  const Case kCases[] = {
      {{}, kDefaultConfig, false, {}},
      {{"-config", "a.yaml"}, "a.yaml", false, {}},
      {{"-config=a.yaml"}, "a.yaml", false, {}},
      {{"--config", "a.yaml"}, "a.yaml", false, {}},
      {{"--config=a=b"}, "a=b", false, {}},
      {{"-config", ""}, "", false, {}},
      {{"-config="}, "", false, {}},
      {{"-config", "-version"}, "-version", false, {}},  // a string option takes the next word
      {{"-version"}, kDefaultConfig, true, {}},
      {{"--version", "-config", "x"}, "x", true, {}},
      {{"-version=true"}, kDefaultConfig, true, {}},
      {{"-version=0"}, kDefaultConfig, false, {}},
      {{"-version", "false"}, kDefaultConfig, true, {"false"}},  // booleans take no next word
      {{"x", "-version"}, kDefaultConfig, false, {"x", "-version"}},
      {{"-", "-version"}, kDefaultConfig, false, {"-", "-version"}},
      {{"--", "-version"}, kDefaultConfig, false, {"-version"}},
  };
  // Besides the values, each case checks that a successful parse prints nothing.
  for (const Case& c : kCases) {
    Station s;
    ASSERT_EQ(s.flags.Parse(c.args), FlagSet::Result::kOk) << s.out.str();
    EXPECT_EQ(s.config, c.config);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.flags.Args(), c.rest);
    EXPECT_EQ(s.out.str(), "");
  }
}

TEST(FlagSetTest, HelpPrintsTheUsageOnly) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Station s;
    // Help stops parsing at once, so the "-config x" after it is never applied and config keeps
    // its default.
    EXPECT_EQ(s.flags.Parse({arg, "-config", "x"}), FlagSet::Result::kHelp);
    EXPECT_EQ(s.out.str(), kUsage);
    EXPECT_EQ(s.config, kDefaultConfig);
    // Help counts as success for the exit status: 0, as against 2 for errors.
    EXPECT_EQ(FlagSet::ExitStatus(FlagSet::Result::kHelp), 0);
  }
}

TEST(FlagSetTest, ErrorsPrintTheErrorThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "---config" and "-=x" fail the name check before any lookup. "--nope=1" is reported with one
  // minus and without its value.
  const Case kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : kCases) {
    Station s;
    EXPECT_EQ(s.flags.Parse(c.args), FlagSet::Result::kError);
    EXPECT_EQ(s.flags.Error(), c.error);
    EXPECT_EQ(s.out.str(), c.error + "\n" + kUsage);
  }
  EXPECT_EQ(FlagSet::ExitStatus(FlagSet::Result::kError), 2);
}

TEST(FlagSetTest, DefaultsLayout) {
  std::string s, empty;
  bool b = false, on = false;
  FlagSet flags("p");
  flags.Bool("v", &b, false, "verbose");
  // A boolean whose default is true shows "(default true)", and its second help line gets its own
  // indent.
  flags.Bool("on", &on, true, "two\nlines");
  flags.String("empty", &empty, "", "no default shown");
  flags.String("q", &s, "say \"hi\"\t", "quoted");
  // Declaring alone sets the target to its default, before any Parse.
  EXPECT_TRUE(on);
  // Entries come out sorted by name, and only the one-letter boolean "-v" keeps its help on the
  // same line. The quote and tab in the string default are escaped.
  EXPECT_EQ(flags.Defaults(),
            "  -empty string\n    \tno default shown\n"
            "  -on\n    \ttwo\n    \tlines (default true)\n"
            "  -q string\n    \tquoted (default \"say \\\"hi\\\"\\t\")\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace platform
