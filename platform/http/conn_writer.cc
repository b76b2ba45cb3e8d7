// Response framing and the socket writes of one answer.

#include "platform/http/conn_writer.h"

#include <errno.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "platform/http/internal.h"
#include "platform/sigpipe_guard.h"

namespace platform::http::internal {
namespace {

std::error_code Errno() { return std::error_code(errno, std::generic_category()); }

// Date headers change once a second; formatting them per request is wasted work.
std::string Now() {
  // Plain characters, not a string: a thread_local with a destructor costs an allocation at a
  // thread's first use, and glibc ends the process when that one fails.
  thread_local std::int64_t cached_second = -1;
  thread_local char cached[40];
  thread_local std::size_t cached_size = 0;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (now != cached_second) {
    const std::string date = FormatHTTPDate(now);
    cached_size = std::min(date.size(), sizeof cached);
    date.copy(cached, cached_size);
    cached_second = now;
  }
  return std::string(cached, cached_size);
}

std::error_code SendVec(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

// Header values travel on one line; a CR or LF from anywhere (an echoed request header, a
// query) must not start a new header or a body.
void AppendValue(std::string* out, std::string_view v) {
  for (char c : v) out->push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::optional<std::uint64_t> ParseLength(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::error_code SendAll(int fd, std::string_view data) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  return SendVec(fd, &iov, 1);
}

std::string SimpleResponse(int status, std::string_view detail, bool close) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  body += detail;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status));
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + Now();
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n" + body;
  return out;
}

ConnWriter::ConnWriter(int fd, const Request& r, bool keep_alive)
    : fd_(fd), head_(r.method == "HEAD"), proto_minor_(r.proto_minor), keep_alive_(keep_alive) {}

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;  // the first status wins, as the client will see it
  // Interim (1xx) answers are not supported: the final status is still to come.
  if (status >= 100 && status <= 199) return;
  status_ = (status < 100 || status > 999) ? 500 : status;
  // Later changes to header() do not reach the client, whenever the bytes go out.
  sent_header_ = header_;
}

std::error_code ConnWriter::Fail(std::error_code ec) {
  if (!broken_) broken_ = ec;
  return ec;
}

std::error_code ConnWriter::Commit(bool done) {
  committed_ = true;
  if (status_ == 0) WriteHeader(200);
  Header& h = sent_header_;
  bool body_allowed = BodyAllowedForStatus(status_);
  h.Del("Transfer-Encoding");
  if (!body_allowed && status_ != 304) h.Del("Content-Length");

  mode_ = Mode::kNone;
  std::optional<std::uint64_t> length;
  if (h.Has("Content-Length")) {
    length = ParseLength(h.Get("Content-Length"));
    if (!length) h.Del("Content-Length");  // a malformed value would break the framing
  }
  if (body_allowed) {
    if (length) {
      mode_ = Mode::kLength;
      declared_ = *length;
    } else if (done && (!head_ || !buf_.empty())) {
      h.Set("Content-Length", std::to_string(buf_.size()));
      mode_ = Mode::kLength;
      declared_ = buf_.size();
    } else if (head_) {
      mode_ = Mode::kNone;  // length unknown, and nothing follows anyway
    } else if (proto_minor_ >= 1) {
      h.Set("Transfer-Encoding", "chunked");
      mode_ = Mode::kChunked;
    } else {
      mode_ = Mode::kUntilClose;
      close_after_ = true;
    }
    if (!h.Has("Content-Type") && !h.Has("Content-Encoding") && !sniff_.empty()) {
      h.Set("Content-Type", SniffContentType(sniff_));
    }
  }
  if (!h.Has("Date")) h.Set("Date", Now());

  if (!keep_alive_ || close_after_ || h.Get("Connection") == "close") {
    close_after_ = true;
    h.Set("Connection", "close");
  } else if (proto_minor_ == 0) {
    h.Set("Connection", "keep-alive");
  }

  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 " + std::to_string(status_) + " ";
  std::string_view text = StatusText(status_);
  out += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
  out += "\r\n";
  for (const auto& [key, values] : h.Fields()) {
    if (!ValidHeaderKey(key)) continue;
    for (const std::string& v : values) {
      out += key;
      out += ": ";
      AppendValue(&out, v);
      out += "\r\n";
    }
  }
  out += "\r\n";

  std::string body = std::move(buf_);
  buf_.clear();
  if (head_ || mode_ == Mode::kNone || body.empty()) {
    std::error_code ec = SendAll(fd_, out);
    return ec ? Fail(ec) : ec;
  }
  // Only done-and-buffered bodies reach here, and their length was set from the buffer.
  return SendBody(out, body);
}

std::error_code ConnWriter::SendBody(std::string_view head, std::string_view body) {
  char prefix[32];
  iovec iov[4];
  int n = 0;
  if (!head.empty()) iov[n++] = {const_cast<char*>(head.data()), head.size()};
  if (mode_ == Mode::kChunked) {
    int len = std::snprintf(prefix, sizeof prefix, "%zx\r\n", body.size());
    iov[n++] = {prefix, static_cast<size_t>(len)};
  }
  iov[n++] = {const_cast<char*>(body.data()), body.size()};
  if (mode_ == Mode::kChunked) iov[n++] = {const_cast<char*>("\r\n"), 2};
  sent_ += body.size();
  std::error_code ec = SendVec(fd_, iov, n);
  return ec ? Fail(ec) : ec;
}

// Common checks before body bytes go out; commits the header when still held back.
std::error_code ConnWriter::Admit(std::string_view first_bytes, std::uint64_t n) {
  if (broken_) return broken_;
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) {
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  if (!committed_) {
    if (sniff_.size() < 512) sniff_.append(first_bytes.substr(0, 512 - sniff_.size()));
    if (std::error_code ec = Commit(false)) return ec;
  }
  if (mode_ == Mode::kLength && sent_ + n > declared_) {
    return std::make_error_code(std::errc::value_too_large);
  }
  return {};
}

std::error_code ConnWriter::Write(std::string_view bytes) {
  if (broken_) return broken_;
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) {
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  if (!committed_ && !sent_header_.Has("Content-Length") &&
      buf_.size() + bytes.size() <= kBufferBeforeChunking) {
    buf_.append(bytes);
    if (sniff_.size() < 512) sniff_.append(bytes.substr(0, 512 - sniff_.size()));
    return {};
  }
  if (!committed_ && !buf_.empty()) {
    // Held-back bytes go out first, in the framing chosen now that the body is long.
    std::string held = std::move(buf_);
    buf_.clear();
    if (std::error_code ec = Admit(bytes, held.size())) return ec;
    if (!head_ && mode_ != Mode::kNone) {
      if (std::error_code ec = SendBody("", held)) return ec;
    }
  }
  if (std::error_code ec = Admit(bytes, bytes.size())) return ec;
  if (head_ || mode_ == Mode::kNone || bytes.empty()) return {};
  return SendBody("", bytes);
}

std::error_code ConnWriter::WriteFile(int in_fd, std::uint64_t offset, std::uint64_t length) {
  if (!committed_ && !buf_.empty()) {
    // Earlier small writes still held back go first.
    std::string held = std::move(buf_);
    buf_.clear();
    if (std::error_code ec = Admit(held, held.size())) return ec;
    if (!head_ && mode_ != Mode::kNone) {
      if (std::error_code ec = SendBody("", held)) return ec;
    }
  }
  if (std::error_code ec = Admit("", length)) return ec;
  if (head_ || mode_ == Mode::kNone || length == 0) return {};
  if (mode_ == Mode::kChunked) {
    char prefix[32];
    int len =
        std::snprintf(prefix, sizeof prefix, "%llx\r\n", static_cast<unsigned long long>(length));
    if (std::error_code ec = SendAll(fd_, std::string_view(prefix, len))) return Fail(ec);
  }
  if (std::error_code ec = SendFileBytes(in_fd, offset, length)) return Fail(ec);
  sent_ += length;
  if (mode_ == Mode::kChunked) {
    if (std::error_code ec = SendAll(fd_, "\r\n")) return Fail(ec);
  }
  return {};
}

std::error_code ConnWriter::SendFileBytes(int in_fd, std::uint64_t offset, std::uint64_t length) {
  off_t off = static_cast<off_t>(offset);
  std::uint64_t left = length;
  // sendfile(2) has no MSG_NOSIGNAL: a peer that reset the connection must not end the
  // process.
  const SigpipeGuard no_sigpipe;
  while (left > 0) {
    size_t step = static_cast<size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(fd_, in_fd, &off, step);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // not sendfile-able: copy below
    if (n < 0) return Errno();
    // The file shrank under us: the announced length can no longer be met.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    left -= static_cast<std::uint64_t>(n);
  }
  char chunk[64 * 1024];
  while (left > 0) {
    size_t step = static_cast<size_t>(std::min<std::uint64_t>(left, sizeof chunk));
    ssize_t n = ::pread(in_fd, chunk, step, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    if (std::error_code ec = SendAll(fd_, std::string_view(chunk, static_cast<size_t>(n)))) {
      return ec;
    }
    off += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

bool ConnWriter::Finish() {
  if (broken_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!committed_) {
    if (Commit(true)) return false;
  }
  if (broken_) return false;
  if (mode_ == Mode::kChunked) {
    if (Fail(SendAll(fd_, "0\r\n\r\n"))) return false;
  }
  // A body shorter than announced leaves the client waiting for bytes that never come.
  if (mode_ == Mode::kLength && !head_ && sent_ < declared_) return false;
  return !close_after_ && mode_ != Mode::kUntilClose;
}

}  // namespace platform::http::internal
