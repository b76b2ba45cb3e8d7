/*
 * FilingSite builds a scratch site for filing tests and runs the tools and the station against it.
 * The constructor makes the queue, error, upl and staging folders. Stage writes entries into
 * staging/<name>, and Tar and Zip then run their tool from that folder so entry names stay
 * relative, writing the archive into queue(). Run, Md5 and Md5File share the runs_ counter to name
 * each child's output files. Age backdates a queued file before AgedThenFiled waits for it in
 * store()/cam. Start sets port_ and writes site/settings.yaml, and LogMessages reads the station's
 * site/logs/log.
 */
#include "tests/filing_site.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <optional>

#ifndef REVEVAZ_SOURCE_DIR
#error "REVEVAZ_SOURCE_DIR must name the source tree (for the zip maker)"
#endif
#ifndef REVEVAZ_PYTHON
#error "REVEVAZ_PYTHON must name the real Python interpreter (for the zip maker)"
#endif

namespace revevaz_test {

namespace fs = std::filesystem;

FilingSite::FilingSite() {
  // When ok() is false, none of the folders are made.
  if (!ok()) return;
  fs::create_directories(queue());
  fs::create_directories(error());
  fs::create_directories(upl());
  fs::create_directories(tmp_ / "staging");
}

int FilingSite::Run(const std::vector<std::string>& argv, const std::string& cwd) {
  // The counter is shared with Md5 and Md5File, so the first call writes tool1.out and tool1.err,
  // the next tool2.*, and no two children share a file.
  const std::string out = tmp_ / ("tool" + std::to_string(++runs_));
  ChildProcess child({argv, cwd, out + ".out", out + ".err", {}});
  const std::optional<int> status = child.WaitFor(kPatience);
  // WaitFor has no value when the child has not ended within kPatience. That case becomes -1,
  // which callers comparing with 0 treat as a failure.
  return status.value_or(-1);
}

std::string FilingSite::Stage(const std::string& name, const std::vector<Entry>& entries) {
  const std::string dir = tmp_ / ("staging/" + name);
  fs::create_directories(dir);
  for (const Entry& e : entries) {
    // A name ending in "/" is a folder. Any other name gets its parent folders first, so
    // "a/b/c.txt" creates a/b.
    if (e.name.ends_with("/")) {
      fs::create_directories(dir + "/" + e.name);
    } else {
      fs::create_directories(fs::path(dir + "/" + e.name).parent_path());
      // With a hole, the file is hole bytes of zeros followed by content. For example, a hole of
      // 4096 and content "x" give 4097 bytes.
      if (e.hole > 0) {
        Sparse(dir + "/" + e.name, "", e.hole, e.content);
      } else {
        WriteFile(dir + "/" + e.name, e.content);
      }
    }
  }
  return dir;
}

std::string FilingSite::Tar(const std::string& name, const std::string& format,
                            const std::vector<Entry>& entries, bool gzip, bool sparse,
                            const std::vector<std::string>& options) {
  const std::string dir = Stage(name, entries);
  const std::string out = queue() + "/" + name;
  std::vector<std::string> argv = {
      "tar", "--format=" + format, gzip ? "-czf" : "-cf", out, "--no-recursion", "-C", dir};
  if (sparse) argv.push_back("--sparse");
  argv.insert(argv.end(), options.begin(), options.end());
  // An archive without entries still needs a file list: an empty one.
  if (entries.empty()) argv.insert(argv.end(), {"-T", "/dev/null"});
  for (const Entry& e : entries) argv.push_back(e.name);
  return Run(argv, dir) == 0 ? out : "";
}

std::string FilingSite::Zip(const std::string& name, ZipTool tool,
                            const std::vector<Entry>& entries) {
  const std::string dir = Stage(name, entries);
  const std::string out = queue() + "/" + name;
  std::vector<std::string> argv;
  if (tool == ZipTool::kPythonStored || tool == ZipTool::kPythonDeflated) {
    argv = {REVEVAZ_PYTHON, std::string(REVEVAZ_SOURCE_DIR) + "/tests/make_zip.py", out,
            tool == ZipTool::kPythonStored ? "stored" : "deflated"};
    // Each argument pairs the archive name with the staged file that holds its data.
    for (const Entry& e : entries) argv.push_back(e.name + "=" + dir + "/" + e.name);
  } else {
    // -X: no extra attributes; -D is not given, so a folder named in the list gets its entry.
    argv = {"zip", "-q", "-X", tool == ZipTool::kInfoZipStored ? "-0" : "-9", out};
    for (const Entry& e : entries) argv.push_back(e.name);
  }
  return Run(argv, dir) == 0 ? out : "";
}

void FilingSite::Age(const std::string& path, std::chrono::seconds back) {
  const auto when = std::chrono::system_clock::now() - back;
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // Access and modification times are set to the same moment. For example, 1000.5 s since the
  // epoch, backed by 120 s, gives {880, 500000}.
  const timeval tv[2] = {{us / 1000000, us % 1000000}, {us / 1000000, us % 1000000}};
  lutimes(path.c_str(), tv);
}

::testing::AssertionResult FilingSite::AgedThenFiled(const std::string& name,
                                                     const std::string& media) {
  constexpr std::chrono::milliseconds kPassPatience{120000};
  // After the file is backdated by 120 s, the wait needs exactly one file under store()/cam,
  // ending in .mp4 and holding media's bytes. A second file keeps it waiting until kPassPatience
  // runs out.
  Age(queue() + "/" + name, std::chrono::seconds(120));
  const bool filed = WaitUntil(
      [&] {
        const std::vector<std::string> files = FilesUnder(store() + "/cam");
        return files.size() == 1 && files[0].ends_with(".mp4") && ReadFile(files[0]) == media;
      },
      kPassPatience);
  if (filed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << " not filed; the storage holds "
                                       << ::testing::PrintToString(FilesUnder(store()));
}

std::unique_ptr<ChildProcess> FilingSite::Start(const std::string& tz, const std::string& tmpdir,
                                                bool debug, const std::string& rozize,
                                                const std::vector<std::string>& env) {
  port_ = FreePort();
  Settings s;
  s.Set("port", std::to_string(port_))
      .Set("work_dir", "data")
      .Set("storage", "store")
      .Set("pipeline", "\n  port: " + std::to_string(FreePort()) + PipelineWithNodes({1}))
      .Set("rozize", !rozize.empty() ? rozize
                                     : WriteRozizeSettings(tmp_ / "rozize.yaml", FreePort(),
                                                           "filing", "secret"))
      .Set("logging", std::string("\n  debug: ") + (debug ? "true" : "false") + "\n  trace: 0\n");
  WriteFile(tmp_ / "site/settings.yaml", s.Render());
  // The caller's env entries come after TZ and TMPDIR.
  std::vector<std::string> station_env = {"TZ=" + tz, "TMPDIR=" + tmpdir};
  station_env.insert(station_env.end(), env.begin(), env.end());
  return StartRevevaz({"-config", tmp_ / "site/settings.yaml"}, tmp_.path(), tmp_ / "site",
                      station_env);
}

std::vector<std::string> FilingSite::LogMessages() const {
  // An entry's first line: "- <time>: <message>".
  std::vector<std::string> out;
  for (const std::string& line : Lines(ReadFile(tmp_ / "site/logs/log"))) {
    if (!line.starts_with("- ")) continue;
    // The message is whatever follows the first ": " on an entry's first line.
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) out.push_back(line.substr(colon + 2));
  }
  return out;
}

std::string FilingSite::Md5(const std::string& text) {
  const std::string file = tmp_ / ("md5-" + std::to_string(++runs_));
  WriteFile(file, text);
  return Md5File(file);
}

std::string FilingSite::Md5File(const std::string& path) {
  const std::string out = tmp_ / ("tool" + std::to_string(++runs_));
  ChildProcess child({{"md5sum", path}, "", out + ".out", out + ".err", {}});
  child.WaitFor(kPatience);
  // The digest is md5sum's first 32 characters. When md5sum prints nothing, the result is "".
  return child.Stdout().substr(0, 32);
}

void FilingSite::Sparse(const std::string& path, const std::string& head, std::int64_t size,
                        const std::string& tail) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, head);
  std::error_code ec;
  // The file is cut or extended to size bytes, so a head longer than size is truncated. The tail
  // then lands after size, giving size plus the tail's length.
  fs::resize_file(path, static_cast<std::uintmax_t>(size), ec);
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
}

}  // namespace revevaz_test
