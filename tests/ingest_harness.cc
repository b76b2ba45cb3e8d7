/*
 * Runs one station per test and talks to it over UDP. IngestStation writes a settings file into
 * its temporary site folder, starts the station process from it, and treats it as up once a probe
 * through IngestClient's sender succeeds. IngestClient opens two sockets to the station's port:
 * one for raw datagrams read back with Next, and one owned by an upload::Sender. The free
 * functions build deterministic names, contents, sorted folder listings and raw MD5 digests for
 * tests to compare against.
 */
#include "tests/ingest_harness.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/digest.h"
#include "platform/fs.h"

namespace revevaz_test {

namespace fs = std::filesystem;

const char kProbeReply1400[7] = {0x09, 0x02, 0x78, 0x05, 0x10, 0x01, 0x00};

IngestStation::IngestStation(int mtu) : port_(FreePort()), mtu_(mtu) {}

// Kill and Stop both null station_, so after either the destructor does nothing.
IngestStation::~IngestStation() {
  if (station_ != nullptr) Stop();
}

void IngestStation::StartOnly() {
  fs::create_directories(tmp_ / "site");
  Settings s;
  // Nothing listens on the rozize port: its login fails quietly in the log.
  s.Set("port", std::to_string(port_))
      .Set("work_dir", "data")
      .Set("storage", "store")
      .Set("pipeline", PipelineWithNodes({1}))
      .Set("rozize", WriteRozizeSettings(tmp_ / "site/rozize.yaml", FreePort(), "u", "p"))
      .Set("logging", "\n  debug: true\n");
  // With mtu 0 the key is never written, so the station's own default applies.
  if (mtu_ != 0) s.Set("mtu", std::to_string(mtu_));
  WriteFile(tmp_ / "site/settings.yaml", s.Render());
  station_ = StartRevevaz({"-config", tmp_ / "site/settings.yaml"}, tmp_.path(), tmp_.path());
}

// Waiting ends early if the process exits, and the second exit check turns that case into false
// rather than true.
bool IngestStation::Start() {
  StartOnly();
  IngestClient client(port_);
  if (!client.ok()) return false;
  return WaitUntil([&] {
           if (station_->WaitFor(std::chrono::milliseconds(0)).has_value()) return true;
           platform::Result<upload::Reply> r = client.sender().Probe();
           return r.ok();
         }) &&
         !station_->WaitFor(std::chrono::milliseconds(0)).has_value();
}

void IngestStation::Kill() { station_.reset(); }

// Needs a started station, since station_ is dereferenced without a check.
int IngestStation::Stop() {
  const int status = station_->Stop();
  station_.reset();
  return status;
}

bool IngestStation::Running() {
  return station_ != nullptr && station_->started() &&
         !station_->WaitFor(std::chrono::milliseconds(0)).has_value();
}

std::string IngestStation::Output() const {
  // Once stopped or killed, only the log files are left to read.
  std::string all = station_ != nullptr ? station_->Stdout() + station_->Stderr() : "";
  return all + Log();
}

std::string IngestStation::Log() const {
  std::string all;
  for (const std::string& f : FilesUnder(tmp_ / "site/logs")) all += ReadFile(f);
  return all;
}

// The sender gets a socket of its own, so its replies never reach Next on client_. ok_ stays false
// if either dial fails.
IngestClient::IngestClient(std::uint16_t port) {
  platform::Result<platform::UdpClient> c = platform::UdpClient::Dial("127.0.0.1", port);
  if (!c.ok()) return;
  platform::Result<platform::UdpClient> s = platform::UdpClient::Dial("127.0.0.1", port);
  if (!s.ok()) return;
  client_ = std::move(c).value();
  sender_ = std::make_unique<upload::Sender>(std::move(s).value());
  ok_ = true;
}

void IngestClient::Send(const std::string& datagram) { (void)client_.Send(datagram); }

std::optional<std::string> IngestClient::Next() {
  char buf[2048];
  platform::Result<std::optional<std::size_t>> got = client_.Receive(
      buf, sizeof buf, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  // A receive error and a timeout both come back as nothing.
  if (!got.ok() || !got->has_value()) return std::nullopt;
  return std::string(buf, **got);
}

std::optional<std::string> IngestClient::Ask(const std::string& datagram) {
  Send(datagram);
  return Next();
}

std::optional<std::string> IngestClient::Barrier() { return Ask(upload::ProbeRequest()); }

bool IngestClient::Unanswered(const std::string& request) {
  Send(request);
  const std::optional<std::string> first = Barrier();
  // True only when the first answer has at least two bytes and its first byte matches the first
  // byte of kProbeReply1400.
  return first.has_value() && first->size() >= 2 && (*first)[0] == 0x09;
}

std::string TestName(int seed, const std::string& suffix) {
  static const char kHex[] = "0123456789abcdef";
  // The same seed always gives the same 32 digits.
  std::mt19937 rng(static_cast<unsigned>(seed) * 7919u + 1u);
  std::string name;
  for (int i = 0; i < 32; ++i) name.push_back(kHex[rng() % 16]);
  return name + suffix;
}

std::string Encoded(const std::string& name) { return upload::EncodeName(name).value_or(""); }

std::string TestContent(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Each byte is the low eight bits of one generator draw, so the same n and seed give the same
  // content.
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A read error stops the listing, which keeps the names read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Md5Bytes(const std::string& content) {
  const platform::Md5::Digest d = platform::Md5::Of(content);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace revevaz_test
