// The receive buffer pool and the UDP receiver on a loopback socket: what a record holds, what
// happens when the packet queue is full, and that buffers in use stay bounded under a flood.

#include "station/fserve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/wait_until.h"
#include "platform/udp_client.h"
#include "platform/worker.h"
#include "station/config.h"
#include "zelk/base.h"

namespace station {
namespace {

using namespace std::chrono_literals;

using platform::testing::WaitUntil;

TEST(BufferPoolTest, ReusesBuffersAndCountsThoseInUse) {
  BufferPool pool;
  std::unique_ptr<RecvBuffer> a = pool.Take();
  std::unique_ptr<RecvBuffer> b = pool.Take();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->size(), kRecvBufferSize);
  EXPECT_EQ(pool.InUse(), 2u);
  RecvBuffer* const given = a.get();
  pool.Give(std::move(a));
  EXPECT_EQ(pool.InUse(), 1u);
  EXPECT_EQ(pool.Idle(), 1u);
  std::unique_ptr<RecvBuffer> again = pool.Take();
  EXPECT_EQ(again.get(), given);  // no new buffer while one is idle
  pool.Give(std::move(again));
  pool.Give(std::move(b));
  pool.Give(nullptr);
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_EQ(pool.Idle(), 2u);
  EXPECT_EQ(pool.PeakInUse(), 2u);
}

// A receiver on a loopback socket of its own pool and queue, and a client that sends to it.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDebug = zelk::NewDebugger();
    platform::Result<platform::UdpSocket> sock = platform::UdpSocket::Listen(0);
    ASSERT_TRUE(sock.ok()) << sock.error();
    conn_ = std::make_shared<const platform::UdpSocket>(std::move(sock).value());
    platform::Result<platform::UdpClient> client =
        platform::UdpClient::Dial("127.0.0.1", conn_->port());
    ASSERT_TRUE(client.ok()) << client.error();
    client_ = std::move(client).value();
    receiver_ = platform::Worker("test-receiver", [this](std::stop_token stop) {
      ReceivePackets(conn_, queue_, pool_, stop);
    });
  }

  void TearDown() override {
    // The receiver looks at its stop request after each datagram: one more wakes it.
    receiver_.RequestStop();
    while (std::optional<data> rec = queue_.TakeFor(0ms)) pool_.Give(std::move(rec->ptr));
    (void)client_.Send("wake");
    receiver_.Join();
  }

  void Send(const std::string& bytes) { ASSERT_TRUE(client_.Send(bytes).ok()); }

  data Take() {
    std::optional<data> rec = queue_.TakeFor(platform::testing::kPatience);
    EXPECT_TRUE(rec.has_value());
    return rec ? std::move(*rec) : data{};
  }

  std::shared_ptr<const platform::UdpSocket> conn_;
  platform::UdpClient client_;
  BufferPool pool_;
  PacketQueue queue_{kPacketQueueRoom};
  platform::Worker receiver_;
};

TEST_F(ReceiverTest, RecordHoldsTheDatagramCutToTheBuffer) {
  struct Case {
    std::size_t sent;
    std::int64_t len;
  } const kCases[] = {{1500, 1472}, {1472, 1472}, {7, 7}, {0, 0}};
  for (const Case& c : kCases) {
    std::string bytes(c.sent, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + c.sent);
    Send(bytes);
    data rec = Take();
    ASSERT_NE(rec.ptr, nullptr);
    EXPECT_EQ(rec.len, c.len);
    EXPECT_EQ(std::string(rec.ptr->data(), static_cast<std::size_t>(rec.len)),
              bytes.substr(0, static_cast<std::size_t>(c.len)));
    EXPECT_EQ(rec.conn, conn_);
    // The record's sender address reaches the client.
    ASSERT_TRUE(rec.conn->WriteTo("reply", rec.src).ok());
    char buf[16];
    platform::Result<std::optional<std::size_t>> got =
        client_.Receive(buf, sizeof buf, platform::testing::kPatience);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(std::string(buf, **got), "reply");
    pool_.Give(std::move(rec.ptr));
  }
}

TEST_F(ReceiverTest, FullQueueDropsAfterTheLimitAndGivesTheBufferBack) {
  for (std::size_t i = 0; i < kPacketQueueRoom; ++i) Send("queued " + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return queue_.size() == kPacketQueueRoom; }));
  // The next read's buffer is taken already.
  ASSERT_TRUE(WaitUntil([&] { return pool_.InUse() == kPacketQueueRoom + 1; }));
  EXPECT_EQ(pool_.Returned(), 0u);

  Send("dropped");
  // Nobody takes from the queue, so the offer runs out and the buffer goes back.
  ASSERT_TRUE(WaitUntil([&] { return pool_.Returned() == 1; }));
  EXPECT_EQ(queue_.size(), kPacketQueueRoom);

  data first = Take();
  EXPECT_EQ(std::string(first.ptr->data(), static_cast<std::size_t>(first.len)), "queued 0");
  pool_.Give(std::move(first.ptr));
  Send("after");
  ASSERT_TRUE(WaitUntil([&] { return queue_.size() == kPacketQueueRoom; }));
  std::vector<std::string> held;
  while (std::optional<data> rec = queue_.TakeFor(0ms)) {
    held.emplace_back(rec->ptr->data(), static_cast<std::size_t>(rec->len));
    pool_.Give(std::move(rec->ptr));
  }
  ASSERT_EQ(held.size(), kPacketQueueRoom);
  EXPECT_EQ(held.front(), "queued 1");
  EXPECT_EQ(held.back(), "after");
  EXPECT_THAT(held, ::testing::Not(::testing::Contains("dropped")));
  // Only the receiver's pending read holds a buffer: none was lost on the way.
  EXPECT_TRUE(WaitUntil([&] { return pool_.InUse() == 1; }));
}

TEST_F(ReceiverTest, BuffersInUseStayBoundedUnderAFlood) {
  std::atomic<bool> flooding{true};
  std::atomic<int> handled{0};
  // A worker far slower than the sender, holding each record while it "works".
  std::thread worker([&] {
    while (flooding || queue_.size() > 0) {
      std::optional<data> rec = queue_.TakeFor(10ms);
      if (!rec) continue;
      std::this_thread::sleep_for(200us);
      pool_.Give(std::move(rec->ptr));
      ++handled;
    }
  });
  const std::string datagram(1400, 'x');
  for (int i = 0; i < 20000; ++i) Send(datagram);
  flooding = false;
  worker.join();
  EXPECT_GT(handled.load(), 0);
  EXPECT_LE(pool_.PeakInUse(), kPacketQueueRoom + 2);
  // The queue did fill: the bound was reached, not merely never approached.
  EXPECT_GT(pool_.PeakInUse(), kPacketQueueRoom);
  EXPECT_LE(pool_.Idle(), kPacketQueueRoom + 2);
}

}  // namespace
}  // namespace station
