// Load driver of the ingest benchmarks (run.sh starts the station and calls it):
//
//   ingest_drive probe  <port>                        waits until the station answers
//   ingest_drive chunks <port> <upload dir> <count>   chunks 1..count at full speed, then a
//                                                     probe; prints sent, stored, seconds
//   ingest_drive floor  <dir> <count>                 the same chunks as create + write +
//                                                     rename of files, nothing else; prints
//                                                     seconds
//   ingest_drive parts  <upload dir> <bytes>          writes the part files of a file of that
//                                                     size; prints name, count, md5
//   ingest_drive commit <port> <name> <md5> <count>   commits and waits for the queued file;
//                                                     prints seconds
//   ingest_drive assemble <upload dir> <name> <count> <dir>
//                                                     the commit's work without the station:
//                                                     the parts joined into <dir>/<name>
//                                                     while taking their MD5, synced, moved
//                                                     into place, the parts removed; prints
//                                                     seconds and the md5
//   ingest_drive queries <port> <count>               well-formed queries, answered; prints
//                                                     seconds
//   ingest_drive trapped <port> <count>               empty datagrams, each a failure the
//                                                     station traps and reports; prints seconds
//
// The chunk size is that of the default mtu (1400). Chunk content is fixed pseudo-random
// bytes, so the station checks a real CRC for each. Queries and empty datagrams go out in
// windows of half the station's packet queue, each closed by a probe whose answer says the
// window was handled (datagrams are handled in arrival order), so none is dropped and each
// one sent is one handled.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "platform/strconv.h"
#include "platform/udp_client.h"
#include "tools/upload/sender.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kName[] = "0123456789abcdef0123456789abcdef.tar";
constexpr char kQueryName[] = "fedcba9876543210fedcba9876543210.tar";  // never uploaded

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Part file n of name in the upload directory, as the station names it.
std::string PartPath(const std::string& upl, const std::string& name, long n) {
  return upl + "/" + name + ".part_" + std::to_string(n);
}

std::size_t ChunkSize() { return 1400 - upload::ChunkOverhead(upload::EncodeName(kName)->size()); }

std::string Content(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

platform::UdpClient Dial(const char* port) {
  platform::Result<platform::UdpClient> c =
      platform::UdpClient::Dial("127.0.0.1", static_cast<std::uint16_t>(std::atoi(port)));
  if (!c.ok()) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    std::exit(1);
  }
  return std::move(c).value();
}

// Probes every few milliseconds until one is answered: all that was queued before it is done.
bool AwaitProbe(const platform::UdpClient& c, std::chrono::seconds limit) {
  const std::string probe = upload::ProbeRequest();
  const auto deadline = Clock::now() + limit;
  char buf[64];
  while (Clock::now() < deadline) {
    (void)c.Send(probe);
    platform::Result<std::optional<std::size_t>> got =
        c.Receive(buf, sizeof buf, std::chrono::milliseconds(2));
    if (got.ok() && got->has_value()) return true;
  }
  return false;
}

int Probe(const char* port) { return AwaitProbe(Dial(port), std::chrono::seconds(60)) ? 0 : 1; }

int Chunks(const char* port, const std::string& upl, long count) {
  const platform::UdpClient c = Dial(port);
  const std::string enc = *upload::EncodeName(kName);
  const std::size_t size = ChunkSize();
  const std::string content = Content(size * 64);
  // 64 different chunk contents whose CRCs are known before the clock starts.
  std::vector<std::uint32_t> crcs;
  for (std::size_t i = 0; i < 64; ++i) {
    crcs.push_back(platform::Crc32::Of(std::string_view(content).substr(i * size, size)));
  }
  const auto start = Clock::now();
  for (long n = 1; n <= count; ++n) {
    const std::size_t k = static_cast<std::size_t>(n % 64);
    (void)c.Send(upload::ChunkRequestWithCrc(
        enc, n, std::string_view(content).substr(k * size, size), crcs[k]));
  }
  if (!AwaitProbe(c, std::chrono::seconds(300))) return 1;
  const double secs = Seconds(Clock::now() - start);
  long stored = 0;
  for (const auto& e : std::filesystem::directory_iterator(upl)) {
    const std::string f = e.path().filename().string();
    if (f.rfind(kName, 0) == 0 && f.find(".tmp") == std::string::npos) ++stored;
  }
  std::printf("%ld %ld %.6f\n", count, stored, secs);
  return 0;
}

int Floor(const std::string& dir, long count) {
  const std::size_t size = ChunkSize();
  const std::string content = Content(size * 64);
  const auto start = Clock::now();
  for (long n = 1; n <= count; ++n) {
    const std::string path = dir + "/" + kName + ".part_" + std::to_string(n);
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content.data() + (n % 64) * size, size) != static_cast<ssize_t>(size) ||
        close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
      std::perror("floor");
      return 1;
    }
  }
  std::printf("%.6f\n", Seconds(Clock::now() - start));
  return 0;
}

int Parts(const std::string& upl, std::size_t bytes) {
  const std::size_t size = ChunkSize();
  const std::string content = Content(bytes);
  const std::size_t count = (bytes + size - 1) / size;
  for (std::size_t n = 1; n <= count; ++n) {
    const std::string path = PartPath(upl, kName, static_cast<long>(n));
    FILE* f = std::fopen(path.c_str(), "wb");
    const std::string_view part = std::string_view(content).substr((n - 1) * size, size);
    if (f == nullptr || std::fwrite(part.data(), 1, part.size(), f) != part.size() ||
        std::fclose(f) != 0) {
      std::perror("parts");
      return 1;
    }
  }
  const platform::Md5::Digest d = platform::Md5::Of(content);
  std::printf("%s %zu %s\n", kName, count, platform::EncodeHex(d).c_str());
  return 0;
}

int Commit(const char* port, const std::string& name, const std::string& md5hex, long count) {
  const platform::UdpClient c = Dial(port);
  const std::string enc = *upload::EncodeName(name);
  std::string md5;
  for (std::size_t i = 0; i + 1 < md5hex.size(); i += 2) {
    md5.push_back(static_cast<char>(std::stoi(md5hex.substr(i, 2), nullptr, 16)));
  }
  const auto start = Clock::now();
  (void)c.Send(upload::CommitRequest(enc, md5, static_cast<std::int32_t>(count)));
  // Handled after the commit: its answer comes once the file is queued (or the commit failed).
  (void)c.Send(upload::QueryRequest(enc));
  char buf[2048];
  platform::Result<std::optional<std::size_t>> got =
      c.Receive(buf, sizeof buf, std::chrono::seconds(600));
  const double secs = Seconds(Clock::now() - start);
  if (!got.ok() || !got->has_value()) return 1;
  const std::optional<upload::Reply> r = upload::ParseReply(std::string_view(buf, **got));
  if (!r || r->status != upload::kStatusComplete) {
    std::fprintf(stderr, "commit did not complete\n");
    return 1;
  }
  std::printf("%.6f\n", secs);
  return 0;
}

int Failed(const char* what) {
  std::perror(what);
  return 1;
}

int Assemble(const std::string& upl, const std::string& name, long count, const std::string& dir) {
  constexpr std::size_t kBuffer = 1 << 20;
  std::vector<char> buf(kBuffer);
  const std::string path = dir + "/" + name;
  const std::string tmp = path + ".tmp";
  const auto start = Clock::now();
  const int out = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return Failed("assemble");
  platform::Md5 md5;
  std::size_t used = 0;
  auto flush = [&] {
    const bool ok = write(out, buf.data(), used) == static_cast<ssize_t>(used);
    md5.Update(std::string_view(buf.data(), used));
    used = 0;
    return ok;
  };
  for (long n = 1; n <= count; ++n) {
    const int in = open(PartPath(upl, name, n).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Failed("assemble");
    for (;;) {
      if (used == kBuffer && !flush()) return Failed("assemble");
      const ssize_t got = read(in, buf.data() + used, kBuffer - used);
      if (got < 0) return Failed("assemble");
      if (got == 0) break;
      used += static_cast<std::size_t>(got);
    }
    close(in);
  }
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!flush() || fsync(out) != 0 || close(out) != 0 || rename(tmp.c_str(), path.c_str()) != 0 ||
      dir_fd < 0 || fsync(dir_fd) != 0 || close(dir_fd) != 0) {
    return Failed("assemble");
  }
  for (long n = 1; n <= count; ++n) unlink(PartPath(upl, name, n).c_str());
  const double secs = Seconds(Clock::now() - start);
  std::printf("%.6f %s\n", secs, platform::EncodeHex(md5.Sum()).c_str());
  return 0;
}

// Sends count datagrams in windows closed by a probe, awaiting for each window the answers of
// `answered` of its datagrams and the probe's; prints seconds.
int Windows(const char* port, const std::string& datagram, bool answered, long count) {
  constexpr long kWindow = 32;
  const platform::UdpClient c = Dial(port);
  const std::string probe = upload::ProbeRequest();
  char buf[2048];
  const auto start = Clock::now();
  for (long sent = 0; sent < count;) {
    const long window = std::min(kWindow, count - sent);
    for (long k = 0; k < window; ++k) (void)c.Send(datagram);
    sent += window;
    (void)c.Send(probe);
    for (long want = answered ? window + 1 : 1; want > 0; --want) {
      platform::Result<std::optional<std::size_t>> got =
          c.Receive(buf, sizeof buf, std::chrono::seconds(60));
      if (!got.ok() || !got->has_value()) {
        std::fprintf(stderr, "no answer after %ld datagrams\n", sent);
        return 1;
      }
    }
  }
  std::printf("%.6f\n", Seconds(Clock::now() - start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "probe" && argc == 3) return Probe(argv[2]);
  if (mode == "chunks" && argc == 5) return Chunks(argv[2], argv[3], std::atol(argv[4]));
  if (mode == "floor" && argc == 4) return Floor(argv[2], std::atol(argv[3]));
  if (mode == "parts" && argc == 4) return Parts(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "commit" && argc == 6) return Commit(argv[2], argv[3], argv[4], std::atol(argv[5]));
  if (mode == "assemble" && argc == 6) {
    return Assemble(argv[2], argv[3], std::atol(argv[4]), argv[5]);
  }
  if (mode == "queries" && argc == 4) {
    return Windows(argv[2], upload::QueryRequest(*upload::EncodeName(kQueryName)), true,
                   std::atol(argv[3]));
  }
  if (mode == "trapped" && argc == 4) return Windows(argv[2], "", false, std::atol(argv[3]));
  std::fprintf(stderr, "usage: see the head of ingest_drive.cc\n");
  return 2;
}
