#ifndef VORN_API_SERVE_TEST_SUPPORT_H_
#define VORN_API_SERVE_TEST_SUPPORT_H_

// Test support for the request pipeline: an endpoint set shaped like the station's, served
// over loopback HTTP, with the failure reports and ended traces captured.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/test_client.h"
#include "vorn/internal/panic.h"
#include "vorn/trace.h"

namespace vorn::testing {

namespace pump {
extern const int kRaiseLine;
void Prime(int bar);
}  // namespace pump

// What the pipeline reported and ended while a Station was alive. Thread-safe.
struct Captured {
  struct Failure {
    std::string text;
    std::vector<std::string> trace;
  };
  struct Ended {
    std::string route;
    std::int64_t code = 0;
    bool raw = false;
    std::string mime;
    std::string mesg;
    bool had_reply = false;
  };
  std::mutex mu;
  std::vector<Failure> failures;  // guarded by mu
  std::vector<Ended> ended;       // guarded by mu
};

// The endpoints, on a router of their own served on a free loopback port:
//   /x       GET (echoes its arguments) and DELETE
//   /x/{id}  GET, declares the integer "id"
//   /post    POST, declares the integer "id"
//   /post/sizes  POST, declares the integer "id"; answers with its values and the byte size
//            of each value of every other argument instead of the arguments themselves
//   /star    a "*" handler only
//   /act/raise /act/number /act/error /act/none /act/chain /act/self /act/reply /act/throw
//            GET handlers whose actions raise, return a number, return an error with "%",
//            have no actions, only hand the request on, write their own answer, raise a reply,
//            throw a bare std::string
//   /act/trace/{id}  GET, declares "id"; answers with what the action finds of its trace
//            context through the request (no data when it finds none)
//   /act/deep  GET; its action calls pump::Prime(12), which raises "pressure 12 bar too high"
//            in pump::CheckPressure, always expanded inline, at line pump::kRaiseLine
class Station {
 public:
  Station();
  ~Station();

  // Sends one request on a fresh connection. `extra` holds whole header lines.
  platform::http::testing::Response Call(const std::string& method, const std::string& target,
                                         const std::string& extra = "",
                                         const std::string& body = "");
  std::uint16_t port() const { return server_->port(); }

  Captured captured;
  std::atomic<int> runs{0};  // actions run, all endpoints together

 private:
  platform::http::Router router_;
  std::unique_ptr<platform::http::testing::TestServer> server_;
  internal::FailureLogHook old_failure_hook_;
  TraceExitHook old_exit_hook_;
};

// The reply document of a response body; a discarded value when the body is not JSON.
nlohmann::json Document(const platform::http::testing::Response& r);

}  // namespace vorn::testing

#endif  // VORN_API_SERVE_TEST_SUPPORT_H_
