#ifndef VORN_API_RESPONSER_H_
#define VORN_API_RESPONSER_H_

// The response writer that a handler's actions receive: it passes everything on and records
// the first status written and the Content-Type at that moment, so that a request whose
// action answered by itself still ends with a description of what went out.
// Per request; not thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/http.h"
#include "vorn/internal/reply.h"

namespace vorn::api {

class responser final : public platform::http::ResponseWriter {
 public:
  // `w` must outlive the wrapper.
  explicit responser(platform::http::ResponseWriter& w) : w_(w) {}

  platform::http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  std::error_code Write(std::string_view bytes) override;
  std::error_code WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  bool HeaderWritten() const override { return w_.HeaderWritten(); }

  // A raw reply describing what was written: the recorded status (0 when none), its
  // Content-Type and the status's reason phrase. For the trace; never sent.
  internal::Reply Reply() const;

 private:
  platform::http::ResponseWriter& w_;
  std::string contentType_;
  int statusCode_ = 0;
  bool wroteHeader_ = false;
};

}  // namespace vorn::api

#endif  // VORN_API_RESPONSER_H_
