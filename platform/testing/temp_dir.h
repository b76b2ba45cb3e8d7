#ifndef PLATFORM_TESTING_TEMP_DIR_H_
#define PLATFORM_TESTING_TEMP_DIR_H_

// A temporary folder for a test, under $TMPDIR (else /tmp), removed with everything in it when
// the object goes. path() is empty when the folder could not be made; tests check that first.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "revevaz-test") {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_TEMP_DIR_H_
