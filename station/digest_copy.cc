#include "station/digest_copy.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "platform/strconv.h"
#include "platform/writeback.h"
#include "trisk/trisk.h"

namespace station {

namespace {

constexpr std::size_t kPiece = 1 << 20;
// Written bytes are handed to the disk in steps of this size while the copy goes on, so the
// final fsync waits only for the last step.
constexpr std::int64_t kWritebackStep = 8 << 20;

// An MD5 fed on a helper thread, one piece in flight at a time. Thread-safe between the owner
// and its helper only; one owner.
class BackgroundMd5 {
 public:
  BackgroundMd5() : helper_([this] { Run(); }) {}
  ~BackgroundMd5() {
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return !busy_; });
      stop_ = true;
    }
    work_.notify_one();
    helper_.join();
  }

  // Hands over a piece once the previous one is hashed; the previous piece's buffer is then free.
  void Update(std::string_view piece) {
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return !busy_; });
      piece_ = piece;
      busy_ = true;
    }
    work_.notify_one();
  }

  platform::Md5::Digest Sum() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !busy_; });
    return md5_.Sum();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return busy_ || stop_; });
      if (busy_) {
        lock.unlock();
        md5_.Update(piece_);  // piece_ and md5_ belong to the helper while busy_
        lock.lock();
        busy_ = false;
        idle_.notify_one();
      } else if (stop_) {
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_;  // a piece arrived, or stop
  std::condition_variable idle_;  // the piece is hashed
  bool busy_ = false;             // guarded by mu_
  bool stop_ = false;             // guarded by mu_
  std::string_view piece_;        // guarded by mu_; read by the helper while busy_
  platform::Md5 md5_;             // the helper's while busy_, the owner's otherwise
  std::thread helper_;            // last: starts once the fields above exist
};

// Hands written bytes to the disk in steps while a copy goes on.
class Writeback {
 public:
  explicit Writeback(const platform::File& f) : f_(f) {}
  void Wrote(std::size_t n) {
    written_ += static_cast<std::int64_t>(n);
    if (written_ - handed_ >= kWritebackStep) {
      platform::StartWriteback(f_, handed_, written_ - handed_);
      handed_ = written_;
    }
  }

 private:
  const platform::File& f_;
  std::int64_t written_ = 0;
  std::int64_t handed_ = 0;
};

}  // namespace

void CopyStream(const ReadFn& read, platform::File& out) {
  std::vector<char> buf(kPiece);
  Writeback wb(out);
  for (;;) {
    const std::size_t n = trisk::Check(read(buf.data(), buf.size()));
    if (n == 0) return;
    trisk::Check(out.Write(std::string_view(buf.data(), n)));
    wb.Wrote(n);
  }
}

std::string CopyWithMd5(const ReadFn& read, platform::File& out) {
  std::vector<char> bufs[2] = {std::vector<char>(kPiece), std::vector<char>(kPiece)};
  BackgroundMd5 md5;
  Writeback wb(out);
  for (int i = 0;; i ^= 1) {
    // bufs[i] was last handed over two pieces ago; the Update of the piece since waited for it.
    const std::size_t n = trisk::Check(read(bufs[i].data(), kPiece));
    if (n == 0) break;
    const std::string_view piece(bufs[i].data(), n);
    md5.Update(piece);
    trisk::Check(out.Write(piece));
    wb.Wrote(n);
  }
  return platform::EncodeHex(md5.Sum());
}

}  // namespace station
