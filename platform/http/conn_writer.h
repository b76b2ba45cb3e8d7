#ifndef PLATFORM_HTTP_CONN_WRITER_H_
#define PLATFORM_HTTP_CONN_WRITER_H_

// The response writer of one request on one connection. Framing rules: a Content-Length set
// by the handler before its first write is used as is; a handler that finishes having written
// at most kBufferBeforeChunking bytes gets an exact Content-Length; a longer body of unknown
// length is chunked for HTTP/1.1 and delimited by closing the connection for HTTP/1.0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/http.h"

namespace platform::http::internal {

// Sends all of `data` on socket `fd` (retrying short writes and EINTR).
std::error_code SendAll(int fd, std::string_view data);

// A whole answer for the server's own refusals (400, 413, 431, ...): text/plain body
// "<status> <reason>" plus `detail`, Date, Content-Length and, when `close`, "Connection: close".
std::string SimpleResponse(int status, std::string_view detail, bool close);

// Not thread-safe: used by the connection's thread only.
class ConnWriter : public ResponseWriter {
 public:
  static constexpr std::size_t kBufferBeforeChunking = 2048;

  // `fd` is the connection's socket and must stay open while the writer is used.
  // `keep_alive` says whether the request allows another request on the connection.
  ConnWriter(int fd, const Request& r, bool keep_alive);

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  std::error_code Write(std::string_view bytes) override;
  std::error_code WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  bool HeaderWritten() const override { return status_ != 0; }
  // True once any byte of the answer has gone to the socket.
  bool Committed() const { return committed_; }

  // Completes the answer once the handler has returned. Returns whether the connection can
  // carry another request (the framing is intact and nobody asked to close).
  bool Finish();

 private:
  enum class Mode { kNone, kLength, kChunked, kUntilClose };

  // Puts the status line and header on the wire, followed by the buffered body bytes.
  // `done`: the handler has returned, so the buffered bytes are the whole body.
  std::error_code Commit(bool done);
  // Checks that `n` more body bytes may be sent; sets `*discard` for answers without a body.
  std::error_code Admit(std::string_view first_bytes, std::uint64_t n);
  // Sends `head` (may be empty) and one piece of body in the current framing.
  std::error_code SendBody(std::string_view head, std::string_view body);
  std::error_code Fail(std::error_code ec);
  std::error_code SendFileBytes(int in_fd, std::uint64_t offset, std::uint64_t length);

  const int fd_;
  const bool head_;
  const int proto_minor_;
  const bool keep_alive_;
  Header header_;
  Header sent_header_;  // header_ as it was at WriteHeader: what the client gets
  int status_ = 0;
  bool committed_ = false;
  Mode mode_ = Mode::kNone;
  std::uint64_t declared_ = 0;  // Content-Length in kLength mode
  std::uint64_t sent_ = 0;      // body bytes sent (or, for HEAD, that would have been)
  std::string buf_;             // body bytes held back before the header is committed
  std::string sniff_;           // the body's first bytes, for a Content-Type guess
  bool close_after_ = false;
  std::error_code broken_;  // first write failure; the connection cannot be reused
};

}  // namespace platform::http::internal

#endif  // PLATFORM_HTTP_CONN_WRITER_H_
