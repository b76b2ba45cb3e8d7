// Fuzz target for archive filing: mutated tar and zip bytes through both processors on a
// temporary storage tree. The first byte chooses the processor (even: camera, odd: acoustic);
// the rest is the archive. After each input: no crash, the queued archive is gone from the
// queue (filed and deleted, or set aside in the error directory), no temporary file is left
// behind, and nothing was written outside the storage tree.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "station/acoustic_archive.h"
#include "station/camera_archive.h"
#include "station/config.h"
#include "trisk/trisk.h"
#include "zelk/base.h"
#include "zelk/internal.h"
#include "zelk/item.h"

namespace {

namespace fs = std::filesystem;

// Entries are laid out (exercising the templates) and dropped.
class Discard : public zelk::Handler {
 public:
  void Emit(zelk::LogItem& entry) override {
    std::string text;
    entry.AppendTo(&text);
  }
};

struct Tree {
  std::string root;  // holds exactly "store" and "tmp"
  std::string store;
  std::string tmp;  // the system temporary directory of the processors
};

Tree& Setup() {
  static Tree* tree = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base ? base : "/tmp") + "/archive_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    auto* t = new Tree{tmpl, tmpl + "/store", tmpl + "/tmp"};
    static std::string root = tmpl;  // the tree goes when the fuzzer exits
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    fs::create_directories(t->store + "/queue");
    fs::create_directories(t->store + "/error");
    fs::create_directories(t->tmp);
    setenv("TMPDIR", t->tmp.c_str(), 1);
    station::cfg.queueDir = t->store + "/queue";
    station::cfg.errorDir = t->store + "/error";
    trisk::SetLogWriter(nullptr);  // the traps' reports off: they would flood the console
    zelk::internal::SetHandler(new Discard);
    zelk::Debug(true);
    station::logInfo = zelk::NewLogger();
    station::logDebug = zelk::NewDebugger();
    return t;
  }();
  return *tree;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Verifies the tree after one input and empties it for the next.
void CheckAndReset(const Tree& t, const std::string& archive) {
  Check(!fs::exists(archive));
  Check(fs::is_empty(t.tmp));
  for (const auto& e : fs::directory_iterator(t.root)) {
    const std::string name = e.path().filename().string();
    Check(name == "store" || name == "tmp");
  }
  for (const auto& e : fs::recursive_directory_iterator(t.store)) {
    Check(!e.path().filename().string().starts_with("revevaz-temp-"));
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(t.store)) {
    const std::string name = e.path().filename().string();
    if (name != "queue" && name != "error") fs::remove_all(e.path(), ec);
  }
  fs::remove_all(t.store + "/error", ec);
  fs::create_directories(t.store + "/error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tree& t = Setup();
  const bool camera = (data[0] & 1) == 0;
  const std::string archive = t.store + (camera ? "/queue/in.tar" : "/queue/in.zip");
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  if (camera) {
    station::procCameraFile(archive);
  } else {
    station::procAcousticFile(archive);
  }
  CheckAndReset(t, archive);
  return 0;
}
