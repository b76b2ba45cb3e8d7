#ifndef VORN_INTERNAL_FAKE_RESPONSE_WRITER_H_
#define VORN_INTERNAL_FAKE_RESPONSE_WRITER_H_

// A response writer for tests: records the status, headers and body; can be told to fail
// writes.

#include <string>
#include <system_error>

#include "platform/http/http.h"

namespace vorn::testing {

class FakeResponseWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    ++write_header_calls;
  }
  std::error_code Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    ++writes;
    if (fail_writes) return std::make_error_code(std::errc::broken_pipe);
    body += bytes;
    return {};
  }
  std::error_code WriteFile(int, std::uint64_t, std::uint64_t) override {
    return std::make_error_code(std::errc::operation_not_supported);
  }
  bool HeaderWritten() const override { return status_ != 0; }

  // The status sent, or 0 while none.
  int status() const { return status_; }

  std::string body;
  int writes = 0;
  int write_header_calls = 0;
  bool fail_writes = false;

 private:
  platform::http::Header header_;
  int status_ = 0;
};

}  // namespace vorn::testing

#endif  // VORN_INTERNAL_FAKE_RESPONSE_WRITER_H_
