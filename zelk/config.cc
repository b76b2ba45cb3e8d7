/*
 * Installs the process-wide rotating file handler from the given settings, or from defaults built
 * from the executable's path and TMPDIR, then sets the debug switch and trace level. Installed
 * handlers go into a list that is never freed, so one replaced later stays valid for calls still
 * holding it.
 */
#include "zelk/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errno_text.h"
#include "zelk/base.h"
#include "zelk/internal.h"
#include "zelk/rotate.h"

namespace zelk {
namespace {

// Installed handlers live until the process ends: log calls on other threads may still hold
// one while start-up (or a test) installs the next.
void KeepForever(std::unique_ptr<Handler> h) {
  // Heap storage that is never deleted, so the handlers outlive static destruction at exit.
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<Handler>>;
  std::lock_guard lock(mu);
  kept->push_back(std::move(h));
}

}  // namespace

trisk::Error InitLogging(const LogConfig* cfg) {
  LogConfig defaults;
  if (cfg == nullptr) {
    char exe[4096];
    // readlink writes no terminating NUL, so only the returned n bytes are used.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) {
      return trisk::Error::New(platform::PathErrorText("readlink", "/proc/self/exe", errno));
    }
    const std::string path(exe, static_cast<std::size_t>(n));
    const char* tmp = std::getenv("TMPDIR");
    defaults.Path =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/" + path.substr(path.rfind('/') + 1);
    defaults.Split = 10485760;
    defaults.Keep = 10;
    defaults.Debug = true;
    defaults.Trace = 0;
    cfg = &defaults;
  }
  auto [handler, err] = RotatedHandler(cfg->Path, cfg->Split, cfg->Keep);
  if (err) return err;
  // The raw pointer is taken before the move below empties handler.
  internal::SetHandler(handler.get());
  KeepForever(std::move(handler));
  Debug(cfg->Debug);
  Trace(cfg->Trace);
  return {};
}

}  // namespace zelk
