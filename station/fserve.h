#ifndef STATION_FSERVE_H_
#define STATION_FSERVE_H_

// The network side of the UDP file ingest: the one UDP socket, the receive buffers and the
// packet queue that hands each datagram to the packet worker (station/upload.h).
//
// Threads: startFileReceiver runs once on a task of its own; it removes the parts of names
// already queued (RemovePartsOfQueuedFiles) and then starts three workers that live for the
// rest of the process:
//   - the UDP receiver (recvPacket): the only reader of the socket; takes a buffer from the
//     pool, reads one datagram into it and offers the record to the packet queue for at most
//     100 ms, then gives the buffer back and drops the datagram;
//   - the packet worker (procPacket, station/upload.h): the only reader of the queue; writes
//     replies on the same socket, gives each buffer back when its datagram is done;
//   - the queue scanner (procFile, station/scanner.h).
// Ownership: a record owns its buffer from the read until the buffer goes back to the pool; the
// socket is shared by the receiver and every record still in flight. The queue holds at most
// 64 records, so with one buffer being filled and one being handled at most 66 buffers are in
// use at any time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/net.h"
#include "platform/queue.h"

namespace station {

// The largest mtu the settings allow: every read offers this much.
inline constexpr std::size_t kRecvBufferSize = 1472;
// Room of the packet queue, in records.
inline constexpr std::size_t kPacketQueueRoom = 64;
// How long the receiver waits for room in the packet queue before it drops a datagram.
inline constexpr std::chrono::milliseconds kOfferLimit{100};

// A receive buffer: always exactly kRecvBufferSize bytes, never resized.
using RecvBuffer = std::array<char, kRecvBufferSize>;

// The pool of receive buffers. Taking never fails (a new buffer is made when none is idle);
// giving back keeps the buffer for the next take. Idle buffers are kept for the life of the
// pool, so in the steady state no buffer is allocated per datagram. Thread-safe.
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  std::unique_ptr<RecvBuffer> Take();
  // Null is ignored.
  void Give(std::unique_ptr<RecvBuffer> buffer);

  // Buffers taken and not yet given back, now and at most so far: what a test watches to see
  // that memory stays bounded under a flood.
  std::size_t InUse() const;
  std::size_t PeakInUse() const;
  std::size_t Idle() const;
  // Buffers given back so far.
  std::size_t Returned() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<RecvBuffer>> idle_;  // guarded by mu_
  std::size_t in_use_ = 0;                         // guarded by mu_
  std::size_t peak_ = 0;                           // guarded by mu_
  std::size_t returned_ = 0;                       // guarded by mu_
};

// The process-wide pool shared by the receiver and the packet worker; never destroyed.
BufferPool& bufferPool();

// One received datagram, handed by value through the packet queue. Move-only.
struct data {
  std::int64_t len = 0;                             // bytes received, 0 to kRecvBufferSize
  std::unique_ptr<RecvBuffer> ptr;                  // bytes [0, len) hold the datagram
  platform::UdpAddr src;                            // the sender; a reply goes here
  std::shared_ptr<const platform::UdpSocket> conn;  // the socket it came on; a reply goes out here
};

using PacketQueue = platform::BoundedQueue<data>;

// Prints the ingest's start-up line, makes the packet queue, removes the parts of names whose
// files are queued and starts the receiver, the packet worker and the queue scanner. Returns
// once they are started. Call once, after loadConfig.
void startFileReceiver();

// The UDP receiver: opens the socket on cfg.Port (all interfaces, IPv4 and IPv6) and feeds the
// queue forever. Returns only when the socket cannot be opened; that failure is reported by
// its trap into the log.
void recvPacket(PacketQueue& queue);

// The receiver's loop on an open socket, until stop is requested (checked after each datagram,
// so a stop takes effect with the next datagram that arrives). The service never stops it;
// tests do.
void ReceivePackets(std::shared_ptr<const platform::UdpSocket> conn, PacketQueue& queue,
                    BufferPool& pool, std::stop_token stop);

}  // namespace station

#endif  // STATION_FSERVE_H_
