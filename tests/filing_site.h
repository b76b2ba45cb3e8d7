#ifndef TESTS_FILING_SITE_H_
#define TESTS_FILING_SITE_H_

// A station site for the filing tests: its folders, archives made by the real tools (GNU tar,
// Info-ZIP zip, Python's zipfile) straight into the queue, queue and upload files aged by
// setting their modification times, a station started with debug logging and a chosen time
// zone and temporary directory, and the messages of its log.
//
// Not thread-safe; one test owns a site.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/station_harness.h"

namespace revevaz_test {

// One archive entry: its full name and content. A name ending in "/" is a folder entry. An
// entry with a hole size begins with that many zero bytes made as a hole (see Sparse), and its
// content follows them.
struct Entry {
  std::string name;
  std::string content;
  std::int64_t hole = 0;
};

enum class ZipTool { kPythonStored, kPythonDeflated, kInfoZipStored, kInfoZipDeflated };

class FilingSite {
 public:
  FilingSite();
  bool ok() const { return !tmp_.path().empty(); }

  std::string root() const { return tmp_.path(); }
  std::string store() const { return tmp_ / "site/store"; }
  std::string queue() const { return tmp_ / "site/store/queue"; }
  std::string error() const { return tmp_ / "site/store/error"; }
  std::string upl() const { return tmp_ / "site/data/upl"; }

  // Writes <queue>/<name> with GNU tar (--format ustar, pax or gnu), entries in the given order;
  // gzip compresses it, sparse stores holes as holes (--sparse); options go to tar as they are.
  // Returns the archive's path ("" when tar failed).
  std::string Tar(const std::string& name, const std::string& format,
                  const std::vector<Entry>& entries, bool gzip = false, bool sparse = false,
                  const std::vector<std::string>& options = {});
  // Writes <queue>/<name> with the given tool, entries in the given order.
  std::string Zip(const std::string& name, ZipTool tool, const std::vector<Entry>& entries);

  // Sets a file's modification time `back` before now (negative: into the future).
  static void Age(const std::string& path, std::chrono::seconds back);

  // Ages the queued camera archive `name` past the scanner's wait, then waits for the
  // scanner's next pass (the first comes 30 s after the start) to have filed it: <store>/cam
  // holds one file, a ".mp4" whose content is `media`.
  ::testing::AssertionResult AgedThenFiled(const std::string& name, const std::string& media);

  // Starts the station with TZ=tz and TMPDIR=tmpdir, its debug entries logged or not; its queue
  // must be filled before. Its rozize settings are `rozize` (a stand-in's) when given, else
  // they name a port where nothing listens, so that its logins fail and are logged. `env`
  // ("NAME=value") is added to its environment.
  std::unique_ptr<ChildProcess> Start(const std::string& tz, const std::string& tmpdir, bool debug,
                                      const std::string& rozize = "",
                                      const std::vector<std::string>& env = {});

  // The station's port (HTTP and UDP upload) once Start has run.
  int port() const { return port_; }

  // The message of every entry in the station's log "log", in order.
  std::vector<std::string> LogMessages() const;

  // The lower-case hexadecimal MD5 of a text, as md5sum gives it.
  std::string Md5(const std::string& text);
  // The same of a file's content.
  std::string Md5File(const std::string& path);

  // A file that begins with `head`, is a hole after it up to `size` bytes (made by extending the
  // file, so it costs no disk until a tool writes it out), and ends with `tail`: large to file,
  // small to make and to keep.
  static void Sparse(const std::string& path, const std::string& head, std::int64_t size,
                     const std::string& tail = "");

  // Runs a tool in cwd; its exit status (-1 when it did not end in time).
  int Run(const std::vector<std::string>& argv, const std::string& cwd);

 private:
  std::string Stage(const std::string& name, const std::vector<Entry>& entries);

  TempDir tmp_;
  int runs_ = 0;
  int port_ = 0;
};

}  // namespace revevaz_test

#endif  // TESTS_FILING_SITE_H_
