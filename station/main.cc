// revevaz: the station service. Reads its settings, prepares the station and serves HTTP until
// the listener fails or a signal ends the process.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/flag.h"
#include "platform/format.h"
#include "platform/http/http.h"
#include "platform/io.h"
#include "platform/proctable.h"
#include "platform/stacktrace.h"
#include "station/cleaner.h"
#include "station/config.h"
#include "station/forever.h"
#include "station/fserve.h"
#include "station/routes.h"
#include "station/shutdown.h"
#include "station/storage.h"
#include "station/version.h"
#include "station/vod.h"
#include "vorn/cors/cors.h"

namespace {

constexpr char kDefaultConfig[] = "/opt/zavuvaze/revevaz/cfg/settings.yaml";

void PrintVersion() {
  platform::Stdout().Write(
      "Revevaz Demo Platform\n"
      "A demo platform for bird watching with streaming and AI detection\n"
      "\n" +
      platform::Sprintf("Version: %s\n", station::GetVersion()));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and only the shutdown
  // worker ever takes these signals.
  station::BlockShutdownSignals();
  // Routes first: requests may arrive as soon as the listener opens.
  station::RegisterRoutes();

  platform::FlagSet fs(argv[0]);
  std::string config_path;
  bool version = false;
  fs.String("config", &config_path, kDefaultConfig, "configuration file");
  fs.Bool("version", &version, false, "show version information");
  const platform::FlagSet::Result r = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (r != platform::FlagSet::Result::kOk) return platform::FlagSet::ExitStatus(r);

  if (version) {
    PrintVersion();
    return 0;
  }

  station::PrepareLibraries();

  // Made while threads can still be had, so that no report and no process-table call made
  // later needs a thread of its own. Should either fail, the station serves on: idle debug
  // information is then let go by the next report, and the process table reads as unreadable.
  // The log is not there yet: what failed is said once it is.
  const platform::Status reaper = platform::StartSymbolizeReaper();
  const platform::Status table = platform::StartProcessTable();

  station::loadConfig(config_path);
  station::config& cfg = station::cfg;
  if (!reaper.ok()) {
    station::logInfo(
        "start-up: cannot start the thread that lets go of idle debug information: "
        "{{err}}",
        "err", reaper.error());
  }
  if (!table.ok()) {
    station::logInfo("start-up: cannot start the process-table thread: {{err}}", "err",
                     table.error());
  }
  // Read here, on no thread of its own, so that filing never waits for it; a failure is logged.
  station::ReadStationIdentity();

  station::StartForever("PingCameras", [](std::stop_token) { station::cfg.Pipe.PingCameras(); });
  station::StartForever("pipeline.Run", [](std::stop_token) { station::cfg.Pipe.Run(); });
  station::StartForever("startCleaner", station::startCleaner);
  // The file receiver's start-up starts the UDP receiver, the packet worker and the scanner.
  station::StartForever("startFileRecv", [](std::stop_token) { station::startFileReceiver(); });

  vorn::cors::SetGlobalPolicy(vorn::cors::AllowAll());

  platform::Stdout().Write(platform::Sprintf("Starting HTTP server on port %d (version: %s)\n",
                                             cfg.Port, station::GetVersion()));
  platform::Stdout().Write(
      platform::Sprintf("HLS test page: http://localhost:%d/vod/index.html\n", cfg.Port));

  // loadConfig has checked the port's range, so the narrowing is exact.
  auto server = platform::http::Server::Listen("", static_cast<std::uint16_t>(cfg.Port));
  const std::string err =
      server.ok() ? (*server)->Serve(platform::http::DefaultRouter()) : server.error();
  platform::Stderr().Write(err + "\n");
  station::ExitNow(2);
}
