// Start-ups that end before serving: the command line, unreadable or incomplete settings, and
// configuration errors. Each runs the built executable to its end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/station_harness.h"

namespace revevaz_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The whole standard output expected from -version: the version line is the build's
// REVEVAZ_EXPECTED_VERSION macro, pasted into the literal, so the comparison in
// VersionNeedsNoSettingsFile is exact.
constexpr char kBanner[] =
    "Revevaz Demo Platform\n"
    "A demo platform for bird watching with streaming and AI detection\n"
    "\n"
    "Version: " REVEVAZ_EXPECTED_VERSION "\n";

// Each test gets a fresh temporary folder; it serves as the station's working folder and holds the
// settings file it is given.
class StartupTest : public ::testing::Test {
 protected:
  // An empty path means the folder could not be made; the test stops here instead of running the
  // station without one.
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  // A complete, valid settings document for this test's folder; the rozize file is never
  // reached by the failures tested here, but its path is absolute as required.
  Settings ValidSettings() {
    Settings s;
    // A port from FreePort keeps the document valid; ConfigurationErrorsPrintOneLine overwrites it
    // with out-of-range values like 70000 or -1.
    s.Set("port", std::to_string(FreePort()))
        .Set("work_dir", "data")
        .Set("storage", "store")
        .Set("pipeline", PipelineWithNodes({1}))
        .Set("rozize", tmp_ / "rozize.yaml");
    return s;
  }

  // Writes the text as settings.yaml in the test folder and runs the executable on it from that
  // folder, to its end.
  RunResult RunWith(const std::string& settings_text) {
    WriteFile(tmp_ / "settings.yaml", settings_text);
    return RunRevevaz({"-config", tmp_ / "settings.yaml"}, tmp_.path());
  }

  TempDir tmp_;
};

TEST_F(StartupTest, VersionNeedsNoSettingsFile) {
  // The named file does not exist, so status 0 and the bare banner show that -version is answered
  // before any settings are read.
  RunResult r = RunRevevaz({"-version", "-config", tmp_ / "absent.yaml"}, tmp_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "");
}

TEST_F(StartupTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;  // standard error begins with this
    bool usage;              // and lists the options
  };
  // Status 2 goes with a flag the parser rejects and prints the usage; -h and -help print the
  // usage with status 0; an empty -config value gives 1 and its one line alone.
  const Case cases[] = {
      {{"-config", ""}, 1, "configuration file not specified\n", false},
      {{"-h"}, 0, "", true},
      {{"-help"}, 0, "", true},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n", true},
      {{"-config"}, 2, "flag needs an argument", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = RunRevevaz(c.args, tmp_.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.err_prefix));
    if (c.usage) {
      EXPECT_THAT(r.err, HasSubstr("-config"));
      EXPECT_THAT(r.err, HasSubstr("configuration file"));
      EXPECT_THAT(r.err, HasSubstr("-version"));
      EXPECT_THAT(r.err, HasSubstr("show version information"));
    } else {
      EXPECT_EQ(r.err, c.err_prefix);  // the text alone, no trace lines
    }
  }
}

// Failures other than configuration errors print their text, then the call trace.
TEST_F(StartupTest, FailuresCarryTraceLines) {
  // Set returns the settings, so the chain renders a valid document whose only fault is the
  // relative rozize path.
  const std::string relative_rozize = ValidSettings().Set("rozize", "rozize.yaml").Render();
  struct Case {
    std::string name;
    bool write_file;
    std::string text;
    std::string first_line;
  };
  const Case cases[] = {
      {"missing file", false, "",
       "open " + (tmp_ / "settings.yaml") + ": no such file or directory"},
      {"empty file", true, "", "EOF"},
      {"comments only", true, "# nothing here\n", "EOF"},
      {"no work_dir", true, ValidSettings().Remove("work_dir").Render(),
       "工作目录（work_dir）未设置"},
      {"no storage", true, ValidSettings().Remove("storage").Render(), "存储目录（storage）未设置"},
      {"empty storage", true, ValidSettings().Set("storage", "\"\"").Render(),
       "存储目录（storage）未设置"},
      {"relative rozize path", true, relative_rozize, "'rozize'必须是绝对路径"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one settings.yaml, so the previous case's file is removed first; without
    // this the "missing file" case would find one.
    std::remove((tmp_ / "settings.yaml").c_str());
    if (c.write_file) WriteFile(tmp_ / "settings.yaml", c.text);
    RunResult r = RunRevevaz({"-config", tmp_ / "settings.yaml"}, tmp_.path());
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = Lines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], c.first_line);
    bool names_loader = false;
    // After the first line every line must be a trace line starting with "- ("; at least one of
    // them must name loadConfig.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], StartsWith("- (")) << r.err;
      names_loader = names_loader || lines[i].find("loadConfig") != std::string::npos;
    }
    EXPECT_TRUE(names_loader) << "the trace should pass through the loader:\n" << r.err;
    // The output ends with a newline; Lines alone would not show a missing final one.
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// Configuration errors print their one line, no trace; what was created before the check
// stays, nothing after it is created.
TEST_F(StartupTest, ConfigurationErrorsPrintOneLine) {
  struct Case {
    std::string key;
    std::string value;
    std::string line;
    bool logs_created;  // the check comes after logging starts
  };
  const Case cases[] = {
      {"port", "70000", "cfgerr: invalid port (must be 1 ~ 65535)", false},
      {"port", "-1", "cfgerr: invalid port (must be 1 ~ 65535)", false},
      {"mtu", "1473", "cfgerr: mtu set to: 1473, max allowed: 1472", true},
      {"mtu", "271", "cfgerr: mtu set to: 271, min allowed: 272", true},
      {"mtu", "-5", "cfgerr: mtu set to: -5, min allowed: 272", true},
      {"pipeline", PipelineWithNodes({}), "cfgerr: 至少需要配置一个摄像头", true},
      {"pipeline", "\n  port: 9000\n", "cfgerr: 至少需要配置一个摄像头", true},
      {"pipeline", PipelineWithNodes({3, 5, 3}), "cfgerr: 摄像头[2]的Node属性3与其他摄像头重复",
       true},
      {"pipeline", PipelineWithNodes({0}), "cfgerr: 摄像头[0]的Node属性必须是正整数，当前值: 0",
       true},
      {"pipeline", PipelineWithNodes({4, -2}),
       "cfgerr: 摄像头[1]的Node属性必须是正整数，当前值: -2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.value);
    // A folder per case, so folders created by one case cannot make the next case's IsDir checks
    // pass.
    TempDir site;
    ASSERT_FALSE(site.path().empty());
    Settings s = ValidSettings();
    s.Set(c.key, c.value);
    WriteFile(site / "settings.yaml", s.Render());
    RunResult r = RunRevevaz({"-config", site / "settings.yaml"}, site.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line + "\n");
    // The logging hint comes out in every case, also when the check stops the station before the
    // logs folder is made.
    EXPECT_EQ(r.out, "HINT: logging to '" + (site / "logs") + "'\n");
    // The storage folders exist in every case and the work_dir folders in none: storage is set up
    // before these checks, data/upl and data/vod after them.
    EXPECT_TRUE(IsDir(site / "store/queue"));
    EXPECT_TRUE(IsDir(site / "store/error"));
    EXPECT_EQ(IsDir(site / "logs"), c.logs_created);
    EXPECT_FALSE(IsDir(site / "data/upl"));
    EXPECT_FALSE(IsDir(site / "data/vod"));
  }
}

}  // namespace
}  // namespace revevaz_test
