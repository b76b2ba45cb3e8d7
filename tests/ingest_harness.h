#ifndef TESTS_INGEST_HARNESS_H_
#define TESTS_INGEST_HARNESS_H_

// Helpers for black-box tests of the UDP ingest: a station of its own on free ports in a
// temporary folder, with debug logging on, and a UDP client that talks to it. Not thread-safe
// unless said.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/udp_client.h"
#include "tests/station_harness.h"
#include "tools/upload/sender.h"

namespace revevaz_test {

// A station whose upload directory, queue directory and logs lie in a temporary folder.
class IngestStation {
 public:
  // mtu 0 leaves the setting out (the default applies).
  explicit IngestStation(int mtu = 0);
  ~IngestStation();

  // Starts the station and waits until it answers a probe; false (with the console in the
  // failure message) when it did not.
  bool Start();
  // Starts it without waiting for the UDP side (its port may be taken).
  void StartOnly();
  // Ends it with SIGKILL, as a crash would.
  void Kill();
  // Ends it with SIGTERM.
  int Stop();

  std::uint16_t port() const { return port_; }
  const std::string& root() const { return tmp_.path(); }
  std::string upl() const { return tmp_ / "site/data/upl"; }
  std::string queue() const { return tmp_ / "site/store/queue"; }
  // Console and every log file.
  std::string Output() const;
  // The main log file.
  std::string Log() const;
  // Whether the station process is still running.
  bool Running();

 private:
  TempDir tmp_;
  std::uint16_t port_ = 0;
  int mtu_ = 0;
  std::unique_ptr<ChildProcess> station_;
};

// A client of one station.
class IngestClient {
 public:
  explicit IngestClient(std::uint16_t port);
  bool ok() const { return ok_; }

  void Send(const std::string& datagram);
  // The next datagram from the station, waiting up to kPatience; nothing when none came.
  std::optional<std::string> Next();
  // Sends a request and returns the first reply.
  std::optional<std::string> Ask(const std::string& datagram);
  // Sends a probe and waits for its reply: every datagram sent before it has been handled,
  // since the station handles datagrams in arrival order. Returns what came back first, which
  // is the probe's reply unless an earlier request was answered.
  std::optional<std::string> Barrier();
  // Whether request gets no reply: the first answer after it is that of the barrier probe.
  bool Unanswered(const std::string& request);

  upload::Sender& sender() { return *sender_; }

 private:
  platform::UdpClient client_;
  std::unique_ptr<upload::Sender> sender_;
  bool ok_ = false;
};

// The 7 bytes of a probe reply with the default mtu.
extern const char kProbeReply1400[7];

// A file name: 32 hexadecimal digits made from seed, then suffix.
std::string TestName(int seed, const std::string& suffix = ".tar");
std::string Encoded(const std::string& name);
// Deterministic content of n bytes.
std::string TestContent(std::size_t n, unsigned seed);
// The names of the files in a folder, sorted; none when it cannot be read.
std::vector<std::string> Listing(const std::string& dir);
// The 16 raw bytes of the MD5 of content.
std::string Md5Bytes(const std::string& content);

}  // namespace revevaz_test

#endif  // TESTS_INGEST_HARNESS_H_
