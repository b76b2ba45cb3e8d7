// Feeds arbitrary datagrams to the datagram handler over a temporary upload folder and queue
// folder. An input is a run of datagrams, each a two-byte big-endian length (taken modulo
// 1473) and that many bytes, so one input can chunk, query and commit in turn. After each
// input: every receive buffer is back in the pool, and nothing exists but the two folders and
// plain files directly inside them. The folders are emptied between inputs.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/net.h"
#include "platform/testing/temp_dir.h"
#include "platform/udp_client.h"
#include "station/config.h"
#include "station/fserve.h"
#include "station/upload.h"
#include "zelk/base.h"
#include "zelk/internal.h"
#include "zelk/item.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
  if (!ok) std::abort();
}

class DropEntries : public zelk::Handler {
 public:
  void Emit(zelk::LogItem&) override {}
};

struct Rig {
  platform::testing::TempDir root{"upload-fuzz"};
  std::shared_ptr<const platform::UdpSocket> conn;
  platform::UdpClient peer;  // where replies go
  platform::UdpAddr peer_addr;
};

void Init(Rig& r) {
  Check(!r.root.path().empty());
  station::cfg.WorkDir = r.root / "upl";
  station::cfg.queueDir = r.root / "queue";
  station::cfg.MTU = 1400;
  fs::create_directory(station::cfg.WorkDir);
  fs::create_directory(station::cfg.queueDir);
  static DropEntries drop;
  zelk::internal::SetHandler(&drop);
  zelk::Debug(true);  // the debug messages' rendering runs too
  station::logInfo = zelk::NewLogger();
  station::logDebug = zelk::NewDebugger();

  platform::Result<platform::UdpSocket> sock = platform::UdpSocket::Listen(0);
  Check(sock.ok());
  r.conn = std::make_shared<const platform::UdpSocket>(std::move(sock).value());
  platform::Result<platform::UdpClient> peer =
      platform::UdpClient::Dial("127.0.0.1", r.conn->port());
  Check(peer.ok());
  r.peer = std::move(peer).value();
  // The peer's address as the socket sees it, from one datagram.
  Check(r.peer.Send("hello").ok());
  char buf[8];
  Check(r.conn->ReadFrom(buf, sizeof buf, &r.peer_addr).ok());
}

// Destroyed at exit, which removes the temporary folder.
Rig& TheRig() {
  static Rig rig;
  static const bool ready = (Init(rig), true);
  (void)ready;
  return rig;
}

void Drain(const platform::UdpClient& peer) {
  char buf[2048];
  for (;;) {
    platform::Result<std::optional<std::size_t>> got =
        peer.Receive(buf, sizeof buf, std::chrono::milliseconds(0));
    if (!got.ok() || !got->has_value()) return;
  }
}

// Only the two folders, each holding plain files only; then both are emptied.
void CheckAndClear(const Rig& rig) {
  std::size_t top = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(rig.root.path())) {
    ++top;
    Check(e.is_directory() && !e.is_symlink());
    const std::string name = e.path().filename().string();
    Check(name == "upl" || name == "queue");
    for (const fs::directory_entry& f : fs::directory_iterator(e.path())) {
      Check(f.is_regular_file() && !f.is_symlink());
      fs::remove(f.path());
    }
  }
  Check(top == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Rig& rig = TheRig();
  std::size_t at = 0;
  while (size - at >= 2) {
    const std::size_t len =
        (static_cast<std::size_t>(bytes[at]) << 8 | bytes[at + 1]) % (station::kRecvBufferSize + 1);
    at += 2;
    const std::size_t n = std::min(len, size - at);
    station::data rec;
    rec.ptr = station::bufferPool().Take();
    if (n > 0) std::memcpy(rec.ptr->data(), bytes + at, n);
    at += n;
    rec.len = static_cast<std::int64_t>(n);
    rec.src = rig.peer_addr;
    rec.conn = rig.conn;
    station::HandleDatagram(std::move(rec));
  }
  Check(station::bufferPool().InUse() == 0);
  Drain(rig.peer);
  CheckAndClear(rig);
  return 0;
}
