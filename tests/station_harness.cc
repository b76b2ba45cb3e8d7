/*
 * Helpers for black-box tests that run the built revevaz and talk to it over loopback. FreePort
 * probes candidate ports with BindLoopback and FreeForBoth, preferring ports below the kernel's
 * outgoing-connection range. Settings keeps ordered key/value texts that Render joins into a YAML
 * document, and PipelineWithNodes builds one such value. StartRevevaz fills ChildProcess options
 * that RunRevevaz and callers use, while RozizeStandIn writes its settings file before starting
 * the Python script and waiting for its listen line. HttpGet sends one GET request and reads until
 * the server closes the connection.
 */
#include "tests/station_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#ifndef REVEVAZ_SOURCE_DIR
#error "REVEVAZ_SOURCE_DIR must name the source tree (for the rozize stand-in)"
#endif

namespace revevaz_test {

namespace fs = std::filesystem;

namespace {

// Binds type/proto on 127.0.0.1:port; returns the socket (or -1) and the bound port.
int BindLoopback(int type, std::uint16_t port, std::uint16_t* bound) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // len is in/out for getsockname, which reads back the port actually bound; with port 0 that is
  // the one the kernel picked.
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

// The first port of the kernel's range for outgoing connections, from which port 0 binds draw
// too; 0 when it cannot be read.
int EphemeralPortsStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // A missing or unreadable file fails the extraction and yields 0, which makes FreePort skip
  // straight to its fallback.
  return in >> low ? low : 0;
}

// Whether port is free on 127.0.0.1 for both TCP and UDP now.
bool FreeForBoth(std::uint16_t port) {
  std::uint16_t bound = 0;
  const int tcp = BindLoopback(SOCK_STREAM, port, &bound);
  if (tcp < 0) return false;
  // UDP is tried on the exact number TCP got, and both sockets are held together so the check
  // covers one moment.
  const int udp = BindLoopback(SOCK_DGRAM, bound, &bound);
  close(tcp);
  if (udp < 0) return false;
  close(udp);
  return true;
}

}  // namespace

std::uint16_t FreePort() {
  // Ports are taken from below the kernel's range for outgoing connections. A port from inside
  // it is only free when asked: before the station binds it, any client socket of any process
  // (and tests open thousands at once) may take it as its local port, and the station then
  // cannot listen.
  static const int ephemeral_start = EphemeralPortsStart();
  // The range search runs only when at least 1000 ports lie between 1024 and the range start; e.g.
  // a start of 32768 gives candidates 16384..32767, since low = max(1024, 32768 - 16384).
  if (ephemeral_start > 1024 + 1000) {
    // The generator is shared static state, so concurrent callers in one process take turns.
    static std::mutex mu;
    // Mixing in the pid keeps parallel test processes from drawing the same sequence even if their
    // random_device seeds collide.
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::lock_guard lock(mu);
    const int low = std::max(1024, ephemeral_start - 16384);
    std::uniform_int_distribution<int> in_range(low, ephemeral_start - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(in_range(pick));
      if (FreeForBoth(port)) return port;
    }
  }
  // Fallback: the kernel picks a TCP port, which is released and rechecked for both protocols;
  // such a port lies in the range client sockets draw from.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::uint16_t port = 0;
    const int tcp = BindLoopback(SOCK_STREAM, 0, &port);
    if (tcp < 0) continue;
    close(tcp);
    if (FreeForBoth(port)) return port;
  }
  // 0 means every attempt failed; callers get no port.
  return 0;
}

std::string BuildPath(const std::string& relative) {
  const char* build = std::getenv("REVEVAZ_BUILD_DIR");
  // With REVEVAZ_BUILD_DIR unset, paths are relative to the current directory, e.g.
  // "./bin/revevaz".
  return std::string(build != nullptr ? build : ".") + "/" + relative;
}

std::string RevevazPath() { return BuildPath("bin/revevaz"); }
std::string UploadToolPath() { return BuildPath("bin/upload"); }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // Any error ends the walk quietly, returning the files found so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  return files;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Empty text yields no lines, a trailing '\n' adds no empty last line, and "a\n\nb" yields "a",
  // "", "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Settings& Settings::Set(const std::string& key, const std::string& value) {
  // Setting an existing key replaces its value in place, keeping its position; new keys go to the
  // end.
  for (auto& [k, v] : keys_) {
    if (k == key) {
      v = value;
      return *this;
    }
  }
  keys_.emplace_back(key, value);
  return *this;
}

Settings& Settings::Remove(const std::string& key) {
  std::erase_if(keys_, [&](const auto& kv) { return kv.first == key; });
  return *this;
}

std::string Settings::Render() const {
  std::string doc;
  for (const auto& [k, v] : keys_) {
    doc += k + ":";
    // A scalar gets a space and a line end, so ("port", "80") renders "port: 80\n"; a block value
    // starting with '\n' follows the colon directly.
    doc += (!v.empty() && v.front() == '\n') ? v : " " + v + "\n";
    // Block values without a final line end get one, so the next key starts on its own line.
    if (doc.back() != '\n') doc += '\n';
  }
  return doc;
}

std::string PipelineWithNodes(const std::vector<long long>& nodes) {
  // Each call draws a new free port for the forwarder.
  const std::string port = "\n  port: " + std::to_string(FreePort());
  if (nodes.empty()) return port + "\n  cameras: []\n";
  std::string block = port + "\n  cameras:\n";
  // Names and URLs follow the position, not the node id: nodes {7, 9} give cam0 and cam1.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    block += "    - node: " + std::to_string(nodes[i]) + "\n";
    block += "      name: cam" + std::to_string(i) + "\n";
    block += "      url: rtsp://127.0.0.1:8554/cam" + std::to_string(i) + "\n";
  }
  return block;
}

bool SetSoftLimit(pid_t pid, int resource, rlim_t value) {
  // glibc declares prlimit with the enumeration RLIMIT_* belong to.
  const auto which = static_cast<decltype(RLIMIT_AS)>(resource);
  rlimit limit{};
  // The current pair is read first so the hard limit is written back unchanged.
  if (prlimit(pid, which, nullptr, &limit) != 0) return false;
  // Clamping makes RLIM_INFINITY, or any value above the hard limit, become the hard limit itself.
  limit.rlim_cur = std::min(value, limit.rlim_max);
  return prlimit(pid, which, &limit, nullptr) == 0;
}

std::unique_ptr<ChildProcess> StartRevevaz(const std::vector<std::string>& args,
                                           const std::string& scratch, const std::string& cwd,
                                           const std::vector<std::string>& env, int open_files) {
  ChildProcess::Options o;
  o.argv.push_back(RevevazPath());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.stdout_path = scratch + "/revevaz.stdout";
  o.stderr_path = scratch + "/revevaz.stderr";
  // The allocator as a user's station has it: an arena count or tunable set where the tests run
  // would hide what the station's own start-up does to it. A test adds its own through `env`.
  o.unset = {"MALLOC_ARENA_MAX", "MALLOC_ARENA_TEST", "GLIBC_TUNABLES"};
  o.env = env;
  o.open_files = open_files;
  return std::make_unique<ChildProcess>(std::move(o));
}

RunResult RunRevevaz(const std::vector<std::string>& args, const std::string& scratch,
                     const std::string& cwd) {
  std::unique_ptr<ChildProcess> child = StartRevevaz(args, scratch, cwd);
  RunResult r;
  std::optional<int> status = child->WaitFor(kPatience);
  // A run still going after kPatience is stopped, and the status Stop reports is recorded.
  r.status = status ? *status : child->Stop();
  r.out = child->Stdout();
  r.err = child->Stderr();
  return r;
}

std::string WriteRozizeSettings(const std::string& path, std::uint16_t port,
                                const std::string& user, const std::string& pass) {
  // The station reads user and pass as quoted strings; the timeout is fixed at 2.
  WriteFile(path, "port: " + std::to_string(port) + "\nuser: \"" + user + "\"\npass: \"" + pass +
                      "\"\ntimeout: 2\n");
  return path;
}

RozizeStandIn::RozizeStandIn(const std::string& dir, std::uint16_t port, const std::string& user,
                             const std::string& pass)
    : settings_path_(WriteRozizeSettings(dir + "/rozize-standin.yaml", port, user, pass)),
      record_path_(dir + "/rozize-record.jsonl") {
  ChildProcess::Options o;
  o.argv = {"python3",    std::string(REVEVAZ_SOURCE_DIR) + "/tools/rozize/rozize.py",
            "--settings", settings_path_,
            "--record",   record_path_};
  o.stdout_path = dir + "/rozize.stdout";
  o.stderr_path = dir + "/rozize.stderr";
  child_ = std::make_unique<ChildProcess>(std::move(o));
  // Polls until stdout shows the listen line or the child has exited; listening_ holds only if the
  // child is still running after that, so a script that printed the line and then died counts as
  // not started.
  listening_ = WaitUntil([&] {
                 return child_->Stdout().find("listening on 127.0.0.1:" + std::to_string(port)) !=
                            std::string::npos ||
                        child_->WaitFor(std::chrono::milliseconds(0)).has_value();
               }) &&
               !child_->WaitFor(std::chrono::milliseconds(0)).has_value();
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The next search starts one character on, so overlaps count: "aa" occurs 3 times in "aaaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string HttpGet(std::uint16_t port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // A recv blocked for 60 seconds fails and ends the read loop, leaving whatever partial answer
  // was received.
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // A short or failed send skips reading and returns "".
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // The request asks the server to close the connection, so reading until recv returns 0
      // collects the whole response.
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace revevaz_test
