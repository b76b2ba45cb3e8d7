#include "platform/yaml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace platform::yaml {
namespace {

// "ok", or "error: " and the text, so one comparison checks both.
std::string Outcome(const Status& s) { return s.ok() ? "ok" : "error: " + s.error(); }

struct Camera {
  std::int64_t node = 0;
  std::string name;
};

struct Logging {
  std::string path;
  std::int64_t keep = 0;
  bool debug = false;
};

struct Settings {
  std::int64_t port = 0;
  std::string work_dir;
  bool flag = false;
  Logging logging;
  std::vector<Camera> cameras;
};

void BindCamera(Binder& b, Camera& c) {
  b.Field("node", &c.node);
  b.Field("name", &c.name);
}

void BindLogging(Binder& b, Logging& l) {
  b.Field("path", &l.path);
  b.Field("keep", &l.keep);
  b.Field("debug", &l.debug);
}

Fields BindSettings(Settings& s) {
  return [&s](Binder& b) {
    b.Field("port", &s.port);
    b.Field("work_dir", &s.work_dir);
    b.Field("flag", &s.flag);
    b.Record("logging", &s.logging, BindLogging);
    b.List("cameras", &s.cameras, BindCamera);
  };
}

TEST(YamlDecodeTest, BindsNestedRecordsAndListsIgnoringUnknownKeys) {
  Settings s;
  s.logging.keep = 7;  // absent keys keep what the record held
  EXPECT_EQ(Outcome(Decode("# station\n"
                           "port: 8080\n"
                           "unknown: {a: [1, 2]}\n"
                           "work_dir: \"数据 dir\"\n"
                           "flag: yes\n"
                           "logging:\n"
                           "  path: logs\n"
                           "  debug: true\n"
                           "  other: 1\n"
                           "cameras:\n"
                           "  - node: 3\n"
                           "    name: gate\n"
                           "    url: rtsp://x\n"
                           "  - {node: 0x10}\n",
                           BindSettings(s))),
            "ok");
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.work_dir, "数据 dir");
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.logging.path, "logs");
  EXPECT_EQ(s.logging.keep, 7);
  EXPECT_TRUE(s.logging.debug);
  ASSERT_EQ(s.cameras.size(), 2u);
  EXPECT_EQ(s.cameras[0].node, 3);
  EXPECT_EQ(s.cameras[0].name, "gate");
  EXPECT_EQ(s.cameras[1].node, 16);
  EXPECT_EQ(s.cameras[1].name, "");
}

TEST(YamlDecodeTest, NoDocumentIsEOF) {
  for (const char* text : {"", "\n\n", "# only a comment\n"}) {
    Settings s;
    EXPECT_EQ(Outcome(Decode(text, BindSettings(s))), "error: EOF") << text;
  }
  // An explicit empty document is a document.
  Settings s;
  EXPECT_EQ(Outcome(Decode("---\n", BindSettings(s))), "ok");
  EXPECT_EQ(Outcome(Decode("null\n", BindSettings(s))), "ok");
}

TEST(YamlDecodeTest, ScalarForms) {
  struct Case {
    const char* text;
    std::int64_t port;
    std::string work_dir;
  };
  const Case kCases[] = {
      {"port: -1", -1, ""},
      {"port: +42", 42, ""},
      {"port: 0o17", 15, ""},
      {"port: 0b101", 5, ""},
      {"port: 0xff", 255, ""},
      {"port: 007", 7, ""},
      {"port: 9223372036854775807", INT64_MAX, ""},
      {"port: -9223372036854775808", INT64_MIN, ""},
      {"work_dir: 123", 0, "123"},
      {"work_dir: 'a: b'", 0, "a: b"},
      {"work_dir: |\n  two\n  lines\n", 0, "two\nlines\n"},
      {"port: 5\nport: 6", 6, ""},  // a repeated key: the last wins
  };
  for (const Case& c : kCases) {
    Settings s;
    EXPECT_EQ(Outcome(Decode(c.text, BindSettings(s))), "ok") << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.work_dir, c.work_dir) << c.text;
  }
}

TEST(YamlDecodeTest, NullResetsTheMember) {
  Settings s;
  s.port = 5;
  s.work_dir = "x";
  s.flag = true;
  s.logging.keep = 3;
  s.cameras.resize(2);
  EXPECT_EQ(
      Outcome(Decode("port:\nwork_dir: ~\nflag: null\nlogging:\ncameras:\n", BindSettings(s))),
      "ok");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.work_dir, "");
  EXPECT_FALSE(s.flag);
  EXPECT_EQ(s.logging.keep, 0);
  EXPECT_TRUE(s.cameras.empty());
}

TEST(YamlDecodeTest, TypeMismatchesAreAllReportedAndLeaveMembersAlone) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case kCases[] = {
      {"port: abc", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64"},
      {"port: '8080'",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `8080` into int64"},
      {"port: 1.5", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into int64"},
      {"port: 9223372036854775808",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"flag: 2", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `2` into bool"},
      {"work_dir: [a]", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"logging: text",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `text` into a mapping"},
      {"cameras: {node: 1}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into a list"},
      {"cameras:\n  - 5\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `5` into a mapping"},
      {"- a\n- b\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into a mapping"},
      {"port: x\nlogging:\n  keep: true\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into int64\n"
       "  line 3: cannot unmarshal !!bool `true` into int64"},
  };
  for (const Case& c : kCases) {
    Settings s;
    s.port = 77;
    EXPECT_EQ(Outcome(Decode(c.text, BindSettings(s))), "error: " + std::string(c.error)) << c.text;
    EXPECT_EQ(s.port, 77) << c.text;
  }
}

TEST(YamlDecodeTest, SyntaxErrorNamesTheLine) {
  Settings s;
  const Status decoded = Decode("port: 1\nwork_dir: [a\n", BindSettings(s));
  ASSERT_FALSE(decoded.ok());
  const std::string& err = decoded.error();
  EXPECT_EQ(err.rfind("yaml: line ", 0), 0u) << err;
  EXPECT_NE(err, "yaml: line 0: ");
}

class YamlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  platform::testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(YamlFileTest, ReadsAFile) {
  Settings s;
  EXPECT_EQ(Outcome(DecodeFile(Write("a.yaml", "port: 2666\n"), BindSettings(s))), "ok");
  EXPECT_EQ(s.port, 2666);
  EXPECT_EQ(Outcome(DecodeFile(Write("empty.yaml", ""), BindSettings(s))), "error: EOF");
}

TEST_F(YamlFileTest, OpenAndReadErrors) {
  Settings s;
  std::string missing = dir_ + "/missing.yaml";
  EXPECT_EQ(Outcome(DecodeFile(missing, BindSettings(s))),
            "error: open " + missing + ": no such file or directory");
  EXPECT_EQ(Outcome(DecodeFile(dir_, BindSettings(s))), "error: read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace platform::yaml
