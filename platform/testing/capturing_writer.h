#ifndef PLATFORM_TESTING_CAPTURING_WRITER_H_
#define PLATFORM_TESTING_CAPTURING_WRITER_H_

// A sink that keeps every Write call apart, so a test can check what was written and that a
// report arrived as one write. Thread-safe.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io.h"

namespace platform::testing {

class CapturingWriter : public platform::Writer {
 public:
  std::size_t Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(bytes);
    return bytes.size();
  }
  // Every write so far.
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Every write so far, joined.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    for (const std::string& w : writes_) text += w;
    return text;
  }
  // Every write so far, which are then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
};

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_CAPTURING_WRITER_H_
