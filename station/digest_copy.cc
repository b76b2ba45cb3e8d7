#include "station/digest_copy.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/digest.h"
#include "platform/result.h"
#include "platform/strconv.h"
#include "platform/thread_owned.h"
#include "platform/worker.h"
#include "platform/writeback.h"
#include "trisk/trisk.h"

namespace station {

namespace {

constexpr std::size_t kPiece = 1 << 20;
// Pieces below this size are hashed by the caller: a hand-over costs two thread wake-ups.
constexpr std::size_t kHandOver = 64 << 10;
// Written bytes are handed to the disk in steps of this size while the copy goes on, so the
// final fsync waits only for the last step.
constexpr std::int64_t kWritebackStep = 8 << 20;

// The piece buffers of the calling thread, made at its first copy without being cleared.
char* Buffer(int i) {
  struct Buffers {
    std::unique_ptr<char[]> piece[2];
  };
  static platform::ThreadOwned<Buffers> buffers;
  std::unique_ptr<char[]>& buf = buffers.Get().piece[i];
  if (buf == nullptr) buf.reset(new char[kPiece]);
  return buf.get();
}

// A thread that feeds pieces into an MD5 of the owner's, one piece in flight at a time.
// Thread-safe between the owner and its helper only; one owner.
class Hasher {
 public:
  // A hasher with its thread running, or none when no thread can be made (a task limit): the
  // owner then hashes on its own thread, which only costs the overlap with the writes.
  static std::unique_ptr<Hasher> Make() {
    std::unique_ptr<Hasher> h(new Hasher);
    platform::Result<platform::Worker> helper =
        platform::Worker::Start("md5", [raw = h.get()](std::stop_token) { raw->Run(); });
    if (!helper.ok()) return nullptr;
    h->helper_ = std::move(*helper);
    return h;
  }

  ~Hasher() {
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return !busy_; });
      stop_ = true;
    }
    work_.notify_one();
    helper_.Join();
  }

  // Hands over a piece for md5 once the previous one is hashed; the previous piece's buffer is
  // then free. md5 and the piece must stay until Wait() has returned.
  void Update(platform::Md5& md5, std::string_view piece) {
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return !busy_; });
      md5_ = &md5;
      piece_ = piece;
      busy_ = true;
    }
    work_.notify_one();
  }

  // Returns once the piece in flight, if any, is hashed.
  void Wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !busy_; });
  }

 private:
  Hasher() = default;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return busy_ || stop_; });
      if (busy_) {
        lock.unlock();
        md5_->Update(piece_);  // piece_ and *md5_ belong to the helper while busy_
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
  platform::Md5* md5_ = nullptr;  // guarded by mu_; the helper's while busy_
  platform::Worker helper_;       // last: set once the fields above exist
};

// The MD5 of one copy: small pieces on the calling thread, large ones on its helper (on the
// calling thread too when no helper thread could be made). The
// destructor waits for the helper, so a raise never leaves it reading a buffer or the MD5.
class CopyMd5 {
 public:
  CopyMd5() = default;
  CopyMd5(const CopyMd5&) = delete;
  CopyMd5& operator=(const CopyMd5&) = delete;
  ~CopyMd5() {
    if (hasher_ != nullptr) hasher_->Wait();
  }

  void Update(std::string_view piece) {
    if (piece.size() >= kHandOver && !asked_) {
      asked_ = true;
      hasher_ = ThreadHasher();
    }
    if (piece.size() >= kHandOver && hasher_ != nullptr) {
      hasher_->Update(md5_, piece);
      return;
    }
    if (hasher_ != nullptr) hasher_->Wait();  // the pieces go in order
    md5_.Update(piece);
  }

  platform::Md5::Digest Sum() {
    if (hasher_ != nullptr) hasher_->Wait();
    return md5_.Sum();
  }

 private:
  // The calling thread's hasher, made at its first large piece; a thread that could not be
  // made is asked for again by the next copy, not by every piece.
  static Hasher* ThreadHasher() {
    static platform::ThreadOwned<std::unique_ptr<Hasher>> hashers;
    std::unique_ptr<Hasher>& hasher = hashers.Get();
    if (hasher == nullptr) hasher = Hasher::Make();
    return hasher.get();
  }

  platform::Md5 md5_;
  bool asked_ = false;        // whether this copy asked for the thread's hasher
  Hasher* hasher_ = nullptr;  // the thread's helper, once a piece went to it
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
  char* const buf = Buffer(0);
  Writeback wb(out);
  for (;;) {
    const std::size_t n = trisk::Check(read(buf, kPiece));
    if (n == 0) return;
    trisk::Check(out.Write(std::string_view(buf, n)));
    wb.Wrote(n);
  }
}

std::string CopyWithMd5(const ReadFn& read, platform::File& out) {
  CopyMd5 md5;
  Writeback wb(out);
  for (int i = 0;; i ^= 1) {
    // Buffer(i) was last handed over two pieces ago; the Update of the piece since waited for it.
    char* const buf = Buffer(i);
    const std::size_t n = trisk::Check(read(buf, kPiece));
    if (n == 0) break;
    const std::string_view piece(buf, n);
    md5.Update(piece);
    trisk::Check(out.Write(piece));
    wb.Wrote(n);
  }
  return platform::EncodeHex(md5.Sum());
}

}  // namespace station
