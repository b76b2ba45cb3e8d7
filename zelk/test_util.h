#ifndef ZELK_TEST_UTIL_H_
#define ZELK_TEST_UTIL_H_

// Helpers shared by zelk's tests.

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include "zelk/internal.h"
#include "zelk/item.h"

namespace zelk::testing {

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A handler that keeps the text of every entry; installed in the handler slot while alive.
class CaptureHandler : public Handler {
 public:
  CaptureHandler() : previous_(internal::SetHandler(this)) {}
  ~CaptureHandler() override { internal::SetHandler(previous_); }

  void Emit(LogItem& entry) override {
    std::string text;
    entry.AppendTo(&text);
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
    attrs_.push_back(entry.Attr);
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<Attrs> attrs() {
    std::lock_guard lock(mu_);
    return attrs_;
  }

 private:
  Handler* previous_;
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
  std::vector<Attrs> attrs_;        // guarded by mu_
};

// The entry text without its "- <stamp>: " head (the stamp has a fixed shape, checked
// elsewhere).
inline std::string Body(const std::string& entry) {
  const std::size_t at = entry.find(": ");
  return at == std::string::npos ? entry : entry.substr(at + 2);
}

}  // namespace zelk::testing

#endif  // ZELK_TEST_UTIL_H_
