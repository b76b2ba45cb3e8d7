#ifndef TESTS_STATION_HARNESS_H_
#define TESTS_STATION_HARNESS_H_

// Helpers for black-box tests of the built revevaz: temporary folders, free ports, settings
// files, runs of the executable and of the rozize stand-in, and a plain HTTP request over
// loopback. Not thread-safe; each test uses its own objects.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_until.h"
#include "tests/child_process.h"

namespace revevaz_test {

// Long enough for a sanitized build on a loaded machine; a limit only stops a hung test.
using platform::testing::kPatience;
// Polls a condition until it holds or a limit (kPatience unless given) passes.
using platform::testing::WaitUntil;

// A fresh folder under $TMPDIR (else /tmp), removed with its content by the destructor.
using TempDir = platform::testing::TempDir;

// A port that is free on 127.0.0.1 for both TCP and UDP at the time of the call, taken from
// outside the range the kernel gives client sockets, so that it stays free for a station.
std::uint16_t FreePort();

// Path of the executable under test: $REVEVAZ_BUILD_DIR/bin/revevaz.
std::string RevevazPath();
// A file of the build tree under test: $REVEVAZ_BUILD_DIR/<relative>.
std::string BuildPath(const std::string& relative);
// The upload sender of the build tree under test: $REVEVAZ_BUILD_DIR/bin/upload.
std::string UploadToolPath();

void WriteFile(const std::string& path, const std::string& text);
bool IsDir(const std::string& path);
// Every regular file below `dir`, recursively.
std::vector<std::string> FilesUnder(const std::string& dir);

// The lines of a text, without their line ends (a last line without one included).
std::vector<std::string> Lines(const std::string& text);

// A station settings document: top-level keys in a fixed order with their YAML value texts; a
// value beginning with a line end is a block (a nested mapping or list).
class Settings {
 public:
  Settings& Set(const std::string& key, const std::string& value);
  Settings& Remove(const std::string& key);
  std::string Render() const;

 private:
  std::vector<std::pair<std::string, std::string>> keys_;
};

// The "pipeline" block value with one camera per node, in order, and a free port for the
// forwarder (every station started by a test starts its camera pipeline).
std::string PipelineWithNodes(const std::vector<long long>& nodes);

// Sets the soft limit of `resource` (RLIMIT_*) of the running process `pid` to `value`, never
// above the hard limit, which stays as it is: RLIM_INFINITY sets the soft limit back up to it.
// False when the limits cannot be read or set (the caller lacks the privilege).
bool SetSoftLimit(pid_t pid, int resource, rlim_t value);

// A finished run of revevaz.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs revevaz with `args` in `cwd` until it ends (killed after kPatience); outputs are kept
// in files under `scratch`.
RunResult RunRevevaz(const std::vector<std::string>& args, const std::string& scratch,
                     const std::string& cwd = "");

// Starts revevaz with `args` in `cwd`, its outputs in files under `scratch`, with `env`
// ("NAME=value") added to the test's environment and, when above 0, `open_files` as its
// limit of open files. The allocator's settings of the environment (MALLOC_ARENA_MAX,
// MALLOC_ARENA_TEST, GLIBC_TUNABLES) are left out, as no user's station has them.
std::unique_ptr<ChildProcess> StartRevevaz(const std::vector<std::string>& args,
                                           const std::string& scratch, const std::string& cwd = "",
                                           const std::vector<std::string>& env = {},
                                           int open_files = 0);

// The rozize stand-in (tools/rozize/rozize.py) on its own settings file and record file.
class RozizeStandIn {
 public:
  // Writes the settings file (port, user, pass) into `dir` and starts the stand-in; started()
  // tells whether it listens.
  RozizeStandIn(const std::string& dir, std::uint16_t port, const std::string& user,
                const std::string& pass);
  bool started() const { return listening_; }
  const std::string& settings_path() const { return settings_path_; }
  std::string Record() const { return ReadFile(record_path_); }
  std::string Output() const { return child_->Stdout() + child_->Stderr(); }

 private:
  std::string settings_path_;
  std::string record_path_;
  std::unique_ptr<ChildProcess> child_;
  bool listening_ = false;
};

// Writes a rozize settings file (as the station reads it) and returns its path.
std::string WriteRozizeSettings(const std::string& path, std::uint16_t port,
                                const std::string& user, const std::string& pass);

// How many times `what` occurs in text, overlapping occurrences included.
std::size_t Occurrences(const std::string& text, const std::string& what);

// Sends "GET <target>" to 127.0.0.1:port and returns the whole answer, or "" when no
// connection could be made or nothing came back. Gives up on a server silent for a minute, so
// that one which never answers fails a test instead of hanging it.
std::string HttpGet(std::uint16_t port, const std::string& target);

}  // namespace revevaz_test

#endif  // TESTS_STATION_HARNESS_H_
