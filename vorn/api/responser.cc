/*
 * Wraps a handler's response writer: every call is forwarded unchanged, and the first status
 * written is recorded together with the Content-Type set at that moment. Reply() turns that record
 * into a raw reply, which the pipeline uses when an action answered by itself.
 */
#include "vorn/api/responser.h"

#include "vorn/reply.h"

namespace vorn::api {

// Only the first call records; later calls still reach the wrapped writer, so the record keeps the
// earliest status.
void responser::WriteHeader(int status) {
  if (!wroteHeader_) {
    wroteHeader_ = true;
    statusCode_ = status;
    contentType_ = w_.header().Get("Content-Type");
  }
  w_.WriteHeader(status);
}

std::error_code responser::Write(std::string_view bytes) {
  if (!wroteHeader_) WriteHeader(200);
  return w_.Write(bytes);
}

std::error_code responser::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (!wroteHeader_) WriteHeader(200);
  return w_.WriteFile(fd, offset, length);
}

internal::Reply responser::Reply() const {
  internal::Reply reply = vorn::RawReply(statusCode_);
  reply.WithMimeType(contentType_).WithHelp("%s", internal::StatusText(statusCode_));
  return reply;
}

}  // namespace vorn::api
