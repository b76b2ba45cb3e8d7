#include "tests/pipeline_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#ifndef REVEVAZ_PYTHON
#error "REVEVAZ_PYTHON must name the real Python interpreter (for the stand-ins)"
#endif

namespace revevaz_test {

namespace fs = std::filesystem;

namespace {

// Installs the stand-in under `name` in `bin`, run by the real interpreter.
void InstallStandIn(const std::string& bin, const std::string& name) {
  const std::string path = bin + "/" + name;
  WriteFile(path, std::string("#!") + REVEVAZ_PYTHON + "\n" +
                      ReadFile(std::string(REVEVAZ_SOURCE_DIR) + "/tests/pipeline_standin.py"));
  chmod(path.c_str(), 0755);
}

void WritePlan(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  // Every plan line ends in a newline, so an empty plan writes an empty file.
  for (const std::string& l : lines) text += l + "\n";
  WriteFile(path, text);
}

// "20060102_150405.000" and a zone: milliseconds since the epoch as if the clock were UTC
// (every entry of one run has the same zone, so differences are right).
long long EntryMs(const std::smatch& m) {
  std::tm tm{};
  const std::string d = m[1];
  // Fixed offsets into the timestamp: for "20240305_141502.250", year 2024, month index 2, day 5,
  // hour from offset 9 (after the underscore), ms 250 from offset 16 (after the dot). The zone in
  // m[2] is ignored.
  tm.tm_year = std::stoi(d.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(d.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(d.substr(6, 2));
  tm.tm_hour = std::stoi(d.substr(9, 2));
  tm.tm_min = std::stoi(d.substr(11, 2));
  tm.tm_sec = std::stoi(d.substr(13, 2));
  return static_cast<long long>(timegm(&tm)) * 1000 + std::stoi(d.substr(16, 3));
}

int CountEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  // The error_code form makes a folder that is gone, such as that of an ended process, count 0
  // instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

int LeastOfLooks(const std::function<int()>& look) {
  // Six looks 50 ms apart, keeping the smallest, so that a thread or descriptor open only for a
  // moment does not count as growth.
  int least = look();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    least = std::min(least, look());
  }
  return least;
}

}  // namespace

bool ProcessGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

bool ProcessRunning(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  // The state is the character after ") "; a text with no ')' or too short for a state counts as
  // not running.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

PipelineStation::PipelineStation(Options options) : options_(std::move(options)) {}

PipelineStation::~PipelineStation() {
  if (station_ != nullptr) station_->Stop();
}

std::string PipelineStation::script_path() const {
  return fs::weakly_canonical(fs::path(RevevazPath()).parent_path() /
                              "../pipeline/lib/forwarder.py")
      .string();
}

std::vector<std::string> PipelineStation::Environment() const {
  if (!options_.stand_ins) return {};
  const std::string bin = tmp_ / "bin";
  fs::create_directories(bin);
  if (options_.with_python) InstallStandIn(bin, "python3");
  if (options_.with_ffmpeg) InstallStandIn(bin, "ffmpeg");
  WritePlan(tmp_ / "python3.plan", options_.python_plan);
  WritePlan(tmp_ / "ffmpeg.plan", options_.ffmpeg_plan);
  // With a program left out the PATH holds the stand-ins' folder alone, so that the system's
  // own program of that name is not found either.
  const char* path = std::getenv("PATH");
  const bool both = options_.with_python && options_.with_ffmpeg;
  // For example, with both programs and PATH=/usr/bin, this gives "PATH=<tmp>/bin:/usr/bin".
  const std::string rest = both && path != nullptr ? std::string(":") + path : "";
  return {"PATH=" + bin + rest, "STANDIN_DIR=" + tmp_.path()};
}

bool PipelineStation::Start() {
  if (tmp_.path().empty()) {
    ADD_FAILURE() << "no temporary folder";
    return false;
  }
  pipe_port_ = FreePort();
  std::string pipeline = "\n  port: " + std::to_string(pipe_port_) + "\n  model: \"" +
                         options_.model + "\"\n  targets: \"" + options_.targets +
                         "\"\n  cameras:\n    - node: 1\n      name: cam\n"
                         "      url: rtsp://127.0.0.1:9/cam\n";
  Settings s;
  s.Set("port", std::to_string(FreePort()))
      .Set("work_dir", "data")
      .Set("storage", "store")
      .Set("pipeline", pipeline)
      .Set("rozize", WriteRozizeSettings(tmp_ / "rozize.yaml", FreePort(), "u", "p"));
  WriteFile(tmp_ / "settings.yaml", s.Render());
  station_ =
      StartRevevaz({"-config", tmp_ / "settings.yaml"}, tmp_.path(), tmp_.path(), Environment());
  // Ends early if the station exits before logging the start, so a crash is not waited out.
  const bool up = WaitUntil([&] {
    return Count("starting pipeline...") > 0 ||
           station_->WaitFor(std::chrono::milliseconds(0)).has_value();
  });
  // Checked again, because the wait can also end with the station exited or with no start logged.
  if (!up || station_->WaitFor(std::chrono::milliseconds(0)).has_value()) {
    ADD_FAILURE() << "the station did not start its pipeline\n"
                  << station_->Stdout() << station_->Stderr();
    return false;
  }
  return true;
}

std::string PipelineStation::LogText(const std::string& name) const {
  return ReadFile(tmp_ / ("logs/" + name));
}

std::vector<LogEntry> PipelineStation::Entries() const {
  // Group 1 is the timestamp, group 2 the zone and group 3 the message; lines that do not match
  // are skipped.
  static const std::regex kHead(R"(^- (\d{8}_\d{6}\.\d{3})(Z|[+-]\d{4}): (.*)$)");
  std::vector<LogEntry> entries;
  for (const std::string& line : Lines(LogText("log"))) {
    std::smatch m;
    if (std::regex_match(line, m, kHead)) entries.push_back({EntryMs(m), m[3]});
  }
  return entries;
}

std::vector<std::string> PipelineStation::Messages() const {
  std::vector<std::string> out;
  for (const LogEntry& e : Entries()) out.push_back(e.message);
  return out;
}

int PipelineStation::Count(const std::string& message, bool prefix) const {
  int n = 0;
  // With prefix, every message starting with the text counts; without it, only exact matches
  // count.
  for (const std::string& m : Messages()) n += prefix ? m.starts_with(message) : m == message;
  return n;
}

bool PipelineStation::WaitForCount(const std::string& message, int n, bool prefix) const {
  return WaitUntil([&] { return Count(message, prefix) >= n; });
}

std::vector<nlohmann::json> PipelineStation::Events(const std::string& program,
                                                    const std::string& kind) const {
  std::vector<nlohmann::json> events;
  for (const std::string& line : Lines(ReadFile(tmp_ / (program + ".events")))) {
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_discarded()) continue;  // a line being written right now
    if (kind.empty() || e["event"] == kind) events.push_back(std::move(e));
  }
  return events;
}

nlohmann::json PipelineStation::WaitForEvent(const std::string& program, const std::string& kind,
                                             int run) const {
  nlohmann::json found;
  // Returns the first event of the given kind and run. It stays null if the wait runs out.
  WaitUntil([&] {
    for (nlohmann::json& e : Events(program, kind)) {
      if (e["run"] == run) {
        found = std::move(e);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<pid_t> PipelineStation::Children(bool zombies_too) const {
  std::vector<pid_t> pids;
  if (!zombies_too) {
    // Without zombies, this uses ChildrenOf. The /proc scan below also takes zombies, whose parent
    // field still names the station.
    for (const auto& [pid, start] : ChildrenOf(station_->pid())) pids.push_back(pid);
    return pids;
  }
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<command>) <state> <parent> ...": the command may hold spaces and parentheses.
    const std::string stat = ReadFile(it->path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // The state comes first after the ')', then the parent pid; if that parse fails, the process
    // is skipped.
    if (fields >> state >> parent && parent == station_->pid()) pids.push_back(std::stoi(name));
  }
  return pids;
}

int PipelineStation::SteadyThreads() const {
  return LeastOfLooks(
      [&] { return CountEntries("/proc/" + std::to_string(station_->pid()) + "/task"); });
}

int PipelineStation::SteadyFds() const {
  return LeastOfLooks(
      [&] { return CountEntries("/proc/" + std::to_string(station_->pid()) + "/fd"); });
}

}  // namespace revevaz_test
