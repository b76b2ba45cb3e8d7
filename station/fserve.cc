#include "station/fserve.h"

#include <algorithm>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "platform/format.h"
#include "platform/io.h"
#include "station/config.h"
#include "station/forever.h"
#include "station/scanner.h"
#include "station/upload.h"
#include "station/version.h"
#include "trisk/trisk.h"

namespace station {

std::unique_ptr<RecvBuffer> BufferPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++in_use_;
    peak_ = std::max(peak_, in_use_);
    if (!idle_.empty()) {
      std::unique_ptr<RecvBuffer> buffer = std::move(idle_.back());
      idle_.pop_back();
      return buffer;
    }
  }
  // Made outside the lock; the count already holds it, and gives it back when no memory is
  // left for it.
  std::unique_ptr<RecvBuffer> made(new (std::nothrow) RecvBuffer);
  if (made == nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    --in_use_;
    throw std::bad_alloc();
  }
  return made;
}

void BufferPool::Give(std::unique_ptr<RecvBuffer> buffer) {
  if (buffer == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  --in_use_;
  ++returned_;
  idle_.push_back(std::move(buffer));
}

std::size_t BufferPool::InUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

std::size_t BufferPool::PeakInUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

std::size_t BufferPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

std::size_t BufferPool::Returned() const {
  std::lock_guard<std::mutex> lock(mu_);
  return returned_;
}

BufferPool& bufferPool() {
  static BufferPool* const pool = new BufferPool;
  return *pool;
}

namespace {

// How often and how long a receiver facing a full queue looks for room before it sleeps.
constexpr std::chrono::microseconds kRoomPoll{50};
constexpr std::chrono::milliseconds kRoomPolling{2};
// How long the receiver rests after a datagram it could not take in.
constexpr std::chrono::milliseconds kAfterFailure{50};

// Offers rec to the queue, waiting at most kOfferLimit for room. While a flood keeps the queue
// full the worker frees one place per datagram, every few tens of microseconds. A receiver
// asleep on the queue would cost the worker a wake-up call (a cross-CPU interrupt) for each of
// them, so the receiver first looks for room every kRoomPoll for up to kRoomPolling; being the
// queue's only writer, it keeps the room it finds. Only a worker busy for longer than that
// (a large commit) has the receiver sleep on the queue.
bool HandOver(PacketQueue& queue, data& rec) {
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (queue.size() >= kPacketQueueRoom && now - start < kRoomPolling) {
    std::this_thread::sleep_for(kRoomPoll);
    now = std::chrono::steady_clock::now();
  }
  return queue.Offer(rec, kOfferLimit - (now - start));
}

}  // namespace

void startFileReceiver() {
  platform::Stdout().Write(platform::Sprintf("Starting UDP file server on port %d (version: %s)\n",
                                             cfg.Port, GetVersion()));
  // Never closed and never freed: both workers use it for the rest of the process.
  PacketQueue* const queue = new PacketQueue(kPacketQueueRoom);
  RemovePartsOfQueuedFiles();
  StartForever("udp-receiver", [queue](std::stop_token) { recvPacket(*queue); });
  StartForever("packet-worker", [queue](std::stop_token) { procPacket(*queue); });
  StartQueueScanner();
}

void recvPacket(PacketQueue& queue) {
  trisk::Catch([&] {
    // loadConfig has checked the port's range, so the narrowing is exact.
    auto conn = std::make_shared<const platform::UdpSocket>(
        trisk::Check(platform::UdpSocket::Listen(static_cast<std::uint16_t>(cfg.Port))));
    ReceivePackets(std::move(conn), queue, bufferPool(), std::stop_token());
  });
}

void ReceivePackets(std::shared_ptr<const platform::UdpSocket> conn, PacketQueue& queue,
                    BufferPool& pool, std::stop_token stop) {
  while (!stop.stop_requested()) {
    data rec;
    trisk::Error failed;
    trisk::Catch(failed, [&] {
      rec.ptr = pool.Take();
      platform::Result<std::size_t> n = conn->ReadFrom(rec.ptr->data(), rec.ptr->size(), &rec.src);
      if (!n.ok()) {
        pool.Give(std::move(rec.ptr));
        logDebug("server: ReadFromUDP: {{err}}", "err", n.error());
        return;
      }
      rec.len = static_cast<std::int64_t>(*n);
      rec.conn = conn;
      // A full queue for the whole limit drops the datagram: the sender finds out by a query.
      if (!HandOver(queue, rec)) pool.Give(std::move(rec.ptr));
    });
    if (!failed) continue;
    // No memory for a buffer, an address or a log entry: the datagram in hand is lost, the
    // receiver goes on. The pause keeps a shortage that lasts from making it a busy loop.
    trisk::Catch([&] { pool.Give(std::move(rec.ptr)); });
    std::this_thread::sleep_for(kAfterFailure);
  }
}

}  // namespace station
