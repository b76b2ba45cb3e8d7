#ifndef VORN_INTERNAL_REPLY_H_
#define VORN_INTERNAL_REPLY_H_

// The answer of an endpoint, in one of two wire forms:
//   JSON reply: HTTP status 200 (or whatever was written before); the outcome travels as
//     "code" of the reply document {"code": ..., "data": ..., "mesg": ...}, written with
//     4-space indentation and a final line feed.
//   raw reply: the code is the HTTP status, the message travels in "X-Vorn-Mesg" (base64 when
//     it holds anything but printable ASCII), the body carries the data bytes.
// Make replies with vorn::Reply(code) / vorn::RawReply(code) (vorn/reply.h); setters change
// the reply and return it so calls chain.
//
// A reply belongs to the request that made it; not thread-safe.

#include <cstdint>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/http.h"
#include "trisk/trisk.h"
#include "vorn/internal/any.h"
#include "vorn/internal/printer.h"

namespace vorn::internal {

using Bytes = std::vector<std::uint8_t>;
// A byte stream that a raw reply copies to its end.
using Reader = std::shared_ptr<std::istream>;

class Reply {
 public:
  // none, a JSON value (never JSON null: null is none), bytes, a reader, or a JSON value whose
  // objects keep their members in insertion order.
  using DataValue =
      std::variant<std::monostate, nlohmann::json, Bytes, Reader, nlohmann::ordered_json>;

  Reply(std::int64_t code, bool raw) : code_(code), raw_(raw) {}
  // A reply may be copied (into its request's trace) and dropped while memory is short: JSON data
  // is copied so that a copy cut short is taken apart (platform::CopyJSON), and data let go,
  // replaced or dropped is taken apart without allocating (platform::Dismantle).
  Reply(const Reply& other);
  Reply(Reply&&) = default;
  Reply& operator=(const Reply& other);
  Reply& operator=(Reply&& other) noexcept;
  ~Reply();

  // JSON reply: stores the value (JSON null means none). Raw reply: a JSON text becomes its
  // bytes; anything else raises "data for raw Reply must be string, []byte or io.Reader".
  Reply& WithData(const nlohmann::json& value);
  Reply& WithData(std::nullptr_t);
  Reply& WithData(Bytes bytes);
  Reply& WithData(Reader reader);
  // JSON reply: stores a value whose objects are written with their members in the order
  // they were added, as the fields of a record are (JSON null means none). Raw reply: as
  // WithData.
  Reply& WithOrderedData(nlohmann::ordered_json value);

  // The message format and its arguments, rendered anew whenever the message is needed.
  template <class... A>
  Reply& WithHelp(std::string format, const A&... args) {
    return WithHelpList(std::move(format), std::vector<Any>{Any(args)...});
  }
  Reply& WithHelpList(std::string format, std::vector<Any> args);

  Reply& WithLocalizer(PrinterPtr printer);
  Reply& WithMimeType(std::string mime);

  std::int64_t Code() const { return code_; }
  const DataValue& Data() const { return data_; }
  bool IsRaw() const { return raw_; }
  const PrinterPtr& Localizer() const { return fmt_; }
  // The raw reply's content type (empty until chosen), or "application/json".
  std::string MimeType() const;

  // The message rendered with the printer (digit grouping) or, without one, plainly. Always
  // read as a format, arguments or not.
  std::string Mesg() const;

  // Writes the reply to `w`. Never raises: build and write failures go to standard error as
  // one line ("vorn.Reply.Emit: ..." / "vorn.RawReply: ..."). Sending a raw reply stores the
  // chosen content type and, for a code of 400 or more without data, the message bytes.
  void Emit(platform::http::ResponseWriter& w);

  // The compact JSON form: the reply document, or for a raw reply
  // {"code","mesg","mime","raw":true}. False with *error set when the data cannot be written.
  bool MarshalJSON(std::string* out, std::string* error) const;
  // The compact JSON form, or the writer's error text.
  std::string String() const;
  // "HTTP/<code> <message or reason phrase>", so a reply can stand for an error.
  std::string Error() const;

  // Fills code, data and (when a text) message from a reply document. On failure returns the
  // error, reports it as a trap does and leaves the reply unchanged. A document nesting arrays
  // and objects more than 1000 deep is refused ("json: exceeded max depth").
  trisk::Error UnmarshalJSON(std::string_view bytes);

 private:
  void EmitJSON(platform::http::ResponseWriter& w);
  void EmitRaw(platform::http::ResponseWriter& w);
  // Replaces the data, taking JSON data that goes apart first.
  void SetData(DataValue data);

  DataValue data_;
  PrinterPtr fmt_;  // null: plain formatting
  std::string mesg_;
  std::string mime_;
  std::vector<Any> marg_;
  std::int64_t code_;
  bool raw_;
};

// The key/value map of the reply document; `data` absent means none.
nlohmann::ordered_json MapReply(std::int64_t code,
                                const std::optional<nlohmann::ordered_json>& data,
                                const std::string& mesg);

// Converts a JSON number to a signed 64-bit integer, floating-point values truncated toward
// zero (out-of-range values saturate). Anything else gives (0, "Num: cannot cast '%T' into
// '%T'").
std::pair<std::int64_t, trisk::Error> Num(const nlohmann::json& value);

// The usual reason phrase of an HTTP status ("Not Found"), "" for an unknown number.
std::string StatusText(std::int64_t code);

// RFC 4648 section 4 base64 with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace vorn::internal

#endif  // VORN_INTERNAL_REPLY_H_
