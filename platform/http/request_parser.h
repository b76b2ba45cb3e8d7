#ifndef PLATFORM_HTTP_REQUEST_PARSER_H_
#define PLATFORM_HTTP_REQUEST_PARSER_H_

// Beast's request parser with the server's own field and body handling. Included by
// server.cc only (it pulls in Beast).
//
// Fields: a name or value longer than the 16-bit lengths Beast's field store keeps is
// refused here with header_limit (431); the store would throw instead. Trailer fields are
// checked the same way and dropped: nothing reads them.
// Body: bytes come from a BodyBudget before the body takes them; a body the budget cannot
// cover ends the parse with not_enough_memory and budget_refused() set. A body of known length
// is allocated once; a chunked one grows by doubling, its allocation exact so that the budget
// counts what is really held.
//
// Not thread-safe: one connection thread drives a parser.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/errc.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/body_budget.h"
#include "platform/http/request_parse.h"

namespace platform::http::internal {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  explicit RequestParser(BodyBudget& budget) : reservation_(budget) {
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
  }

  const boost::beast::http::request_header<>& get() const { return header_; }
  // The body read so far; the budget's bytes stay with the parser until it goes.
  std::string TakeBody() { return std::move(body_); }
  bool budget_refused() const { return budget_refused_; }

  // Takes `n` bytes of the budget ahead of a body of known length, so that a body that will
  // not fit is refused before the client is asked to send it. False when it does not fit.
  bool Reserve(std::uint64_t n) {
    if (n > kBodyLimit || !reservation_.GrowTo(static_cast<std::size_t>(n))) {
      budget_refused_ = n <= kBodyLimit;
      return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kFirstChunkedAllocation = 4096;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target,
                       int version, error_code&) override {
    header_.target(target);
    if (method != boost::beast::http::verb::unknown) {
      header_.method(method);
    } else {
      header_.method_string(method_str);
    }
    header_.version(version);
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_method;  // a request parser sees no status lines
  }

  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override {
    if (name_string.size() > kFieldLimit || value.size() > kFieldLimit) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (!is_header_done()) header_.insert(name, name_string, value);
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (!length) return;
    if (!Reserve(*length)) {
      ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      return;
    }
    body_.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(string_view bytes, error_code& ec) override { return Append(bytes, ec); }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) override {
    return Append(bytes, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t Append(string_view bytes, error_code& ec) {
    const std::size_t need = body_.size() + bytes.size();
    if (need > body_.capacity()) {
      // The parser's body limit has already bounded `need`.
      std::size_t grown_size = std::max({need, 2 * body_.capacity(), kFirstChunkedAllocation});
      grown_size = std::min<std::size_t>(grown_size, std::max<std::size_t>(need, kBodyLimit));
      if (!reservation_.GrowTo(grown_size)) {
        budget_refused_ = true;
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return 0;
      }
      // A fresh string reserves exactly; growing one in place may round up past the budget.
      std::string grown;
      grown.reserve(grown_size);
      grown.append(body_);
      body_.swap(grown);
    }
    body_.append(bytes.data(), bytes.size());
    return bytes.size();
  }

  boost::beast::http::request_header<> header_;
  std::string body_;
  BodyReservation reservation_;  // what body_ may hold; its bytes go back with the parser
  bool budget_refused_ = false;
};

}  // namespace platform::http::internal

#endif  // PLATFORM_HTTP_REQUEST_PARSER_H_
