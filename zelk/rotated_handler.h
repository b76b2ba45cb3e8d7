#ifndef ZELK_ROTATED_HANDLER_H_
#define ZELK_ROTATED_HANDLER_H_

// The handler behind zelk::RotatedHandler; see rotate.h for the behaviour.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "zelk/item.h"

namespace zelk::internal {

// Thread-safe: Emit may be called from any number of threads.
class rotatedHandler final : public Handler {
 public:
  rotatedHandler(std::string dir, int64_t split, int64_t keep);
  ~rotatedHandler() override;
  rotatedHandler(const rotatedHandler&) = delete;
  rotatedHandler& operator=(const rotatedHandler&) = delete;

  void Emit(LogItem& entry) override;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  // The live file of a log name (cleaned; one that leaves the log directory means "log"),
  // opened and registered on its first entry; fhm_.end() when that fails, after reporting it.
  // Called under mu_.
  std::map<std::string, platform::File, std::less<>>::iterator Open(std::string name);
  // Rotates f when it holds split bytes or more; true when it was renamed. Leaves f closed
  // when it could not be reopened. Called under mu_.
  bool rotate(platform::File& f);
  // The rotated name for live: "<live>.<stamp>", then "<live>.<stamp>_000001" and up for later
  // rotations within the same second. Called under mu_.
  std::string RotatedName(const std::string& live);
  void HandOff(const std::string& live);
  void Housekeeper();
  void Tidy(const std::string& live);
  bool Compress(const std::string& path);

  const std::string dir_;
  const int64_t split_;
  const int64_t keep_;

  std::mutex mu_;
  std::map<std::string, platform::File, std::less<>> fhm_;  // guarded by mu_: the live files

  // The stamp of a live path's last rotation and the number it was given within that second.
  // Numbers only grow: once older archives of the second are pruned, a free name would sort
  // below the kept ones and the newest archive would be pruned first.
  struct LastRotation {
    std::string stamp;
    int64_t seq = 0;
  };
  std::map<std::string, LastRotation, std::less<>> last_;  // guarded by mu_

  // An entry text buffer above this capacity is released rather than kept for the next entry.
  static constexpr std::size_t kMaxKeptBuffer = 1 << 17;

  std::mutex hk_mu_;
  std::condition_variable hk_cv_;
  std::deque<std::string> hkch_;  // guarded by hk_mu_: live paths with rotated files to tidy
  bool stop_ = false;             // guarded by hk_mu_
  std::thread housekeeper_;       // started last, joined in the destructor
};

}  // namespace zelk::internal

#endif  // ZELK_ROTATED_HANDLER_H_
