/*
 * Builds, copies, prints and sends a Reply, and reads one back from its JSON document. Setters,
 * move assignment and the destructor replace data through SetData, which takes JSON data apart
 * without allocating, while the copy constructor copies JSON data last through CopyJSON. Emit
 * picks the wire form from raw_: EmitJSON writes the document that WriteReplyDocument assembles
 * piece by piece at indent 4, and EmitRaw sets headers and status and then writes bytes or drains
 * a reader. MarshalJSON gives the compact form behind String.
 */
#include "vorn/internal/reply.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/io.h"
#include "platform/json.h"

namespace vorn::internal {
namespace {

constexpr char kRawDataError[] = "data for raw Reply must be string, []byte or io.Reader";

// Writes "<prefix> <text>" and a line feed to standard error; the emit paths report through it
// instead of raising.
void ReportLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 2);
  line.append(prefix).append(" ").append(text).append("\n");
  platform::Stderr().Write(line);  // one write, so concurrent lines stay whole
}

// Printable ASCII only may travel in a header as it stands.
bool NeedsEncoding(std::string_view mesg) {
  // A tab (0x09), DEL (0x7F) or any byte of a multi-byte UTF-8 sequence makes the whole message go
  // out as base64.
  for (unsigned char c : mesg) {
    if (c < 0x20 || c > 0x7E) return true;
  }
  return false;
}

// The text of the data of a JSON reply, written where it stands: bytes as a base64 text,
// readers not at all. Sorted objects keep their order.
platform::Result<std::string> WriteData(const Reply::DataValue& data, int indent) {
  // Only JSON values and bytes can be written; a Reader falls through to the failure, which then
  // fails the whole document. Callers never pass the none case.
  if (const auto* j = std::get_if<nlohmann::json>(&data)) return platform::WriteJSON(*j, indent);
  if (const auto* o = std::get_if<nlohmann::ordered_json>(&data)) {
    return platform::WriteJSON(*o, indent);
  }
  // Each byte is encoded as it is, so {0xFF} becomes the JSON text "/w==".
  if (const auto* b = std::get_if<Bytes>(&data)) {
    return platform::WriteJSON(
        nlohmann::json(
            Base64Encode(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()))),
        indent);
  }
  return platform::Fail("json: unsupported type: io.Reader");
}

// The document of MapReply written from its parts, for a reply being sent: a copy of nested data
// that runs out of memory halfway would end the process (see platform::Dismantle), so the data
// is not copied into a document first. Members and layout are those WriteJSON gives the
// document.
platform::Result<std::string> WriteReplyDocument(std::int64_t code, const Reply::DataValue& data,
                                                 const std::string& mesg, int indent) {
  const std::string pad(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  std::string text = "{";
  const auto add = [&](std::string_view key, std::string_view value) {
    // Before the first member, text holds only the opening brace, so a comma goes before each
    // later member.
    if (text.size() > 1) text += ',';
    if (!pad.empty()) text.append("\n").append(pad);
    text.append("\"").append(key).append(pad.empty() ? "\":" : "\": ");
    // A member's own lines move in by one level.
    for (const char c : value) {
      text += c;
      // With pad "    ", data {"a":1} written over three lines gets its inner line at 8 spaces and
      // its closing brace at 4, inside the outer object.
      if (c == '\n') text += pad;
    }
  };
  // Members go out in the order code, data, mesg; data is left out when it is none, and mesg when
  // it is empty.
  add("code", std::to_string(code));
  if (!std::holds_alternative<std::monostate>(data)) {
    platform::Result<std::string> written = WriteData(data, indent);
    if (!written.ok()) return written;
    add("data", *written);
  }
  if (!mesg.empty()) {
    platform::Result<std::string> written = platform::WriteJSON(nlohmann::json(mesg), indent);
    if (!written.ok()) return written;
    add("mesg", *written);
  }
  if (!pad.empty()) text += '\n';
  text += '}';
  return text;
}

}  // namespace

Reply::Reply(const Reply& other)
    : fmt_(other.fmt_),
      mesg_(other.mesg_),
      mime_(other.mime_),
      marg_(other.marg_),
      code_(other.code_),
      raw_(other.raw_) {
  // Last, so that nothing raised after it could destroy the copied data whole.
  if (const auto* j = std::get_if<nlohmann::json>(&other.data_)) {
    data_.emplace<nlohmann::json>(platform::CopyJSON(*j));
  } else if (const auto* o = std::get_if<nlohmann::ordered_json>(&other.data_)) {
    data_.emplace<nlohmann::ordered_json>(platform::CopyJSON(*o));
  } else {
    // Bytes and monostate are copied by value; a Reader is a shared_ptr, so both replies then
    // share one stream.
    data_ = other.data_;
  }
}

Reply& Reply::operator=(const Reply& other) {
  // Builds the whole copy first and then move-assigns it, so the current data is let go only after
  // the copy has succeeded.
  if (this != &other) *this = Reply(other);
  return *this;
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this == &other) return *this;
  // SetData takes this reply's old JSON data apart before the other reply's data moves in.
  SetData(std::move(other.data_));
  fmt_ = std::move(other.fmt_);
  mesg_ = std::move(other.mesg_);
  mime_ = std::move(other.mime_);
  marg_ = std::move(other.marg_);
  code_ = other.code_;
  raw_ = other.raw_;
  return *this;
}

Reply::~Reply() { SetData(std::monostate{}); }

void Reply::SetData(DataValue data) {
  if (auto* j = std::get_if<nlohmann::json>(&data_)) platform::Dismantle(*j);
  if (auto* o = std::get_if<nlohmann::ordered_json>(&data_)) platform::Dismantle(*o);
  data_ = std::move(data);
}

Reply& Reply::WithData(const nlohmann::json& value) {
  if (!raw_) {
    if (value.is_null()) {
      SetData(std::monostate{});
    } else {
      SetData(platform::CopyJSON(value));
    }
    return *this;
  }
  // A raw reply takes only a JSON text, copied byte for byte; numbers, objects, arrays, booleans
  // and null all raise.
  if (!value.is_string()) trisk::Raise(std::string(kRawDataError));
  const std::string& s = value.get_ref<const std::string&>();
  SetData(Bytes(s.begin(), s.end()));
  return *this;
}

Reply& Reply::WithOrderedData(nlohmann::ordered_json value) {
  // Nested data that is not kept (null, or refused by a raw reply) goes without allocating.
  const platform::DismantleOnExit teardown(value);
  if (raw_) {
    // Only a text is data for a raw reply; anything else is refused as WithData refuses it.
    return WithData(value.is_string() ? nlohmann::json(value.get_ref<const std::string&>())
                                      : nlohmann::json());
  }
  if (value.is_null()) {
    SetData(std::monostate{});
  } else {
    SetData(std::move(value));
  }
  return *this;
}

Reply& Reply::WithData(std::nullptr_t) {
  if (raw_) trisk::Raise(std::string(kRawDataError));
  SetData(std::monostate{});
  return *this;
}

Reply& Reply::WithData(Bytes bytes) {
  // There is no raw check here: a JSON reply also stores bytes and writes them as a base64 text.
  SetData(std::move(bytes));
  return *this;
}

Reply& Reply::WithData(Reader reader) {
  if (raw_ && reader == nullptr) trisk::Raise(std::string(kRawDataError));
  if (reader == nullptr) {
    SetData(std::monostate{});
  } else {
    SetData(std::move(reader));
  }
  return *this;
}

Reply& Reply::WithHelpList(std::string format, std::vector<Any> args) {
  // The format and its arguments are kept apart and rendered on each Mesg call, so a localizer set
  // later still applies.
  mesg_ = std::move(format);
  marg_ = std::move(args);
  return *this;
}

Reply& Reply::WithLocalizer(PrinterPtr printer) {
  fmt_ = std::move(printer);
  return *this;
}

Reply& Reply::WithMimeType(std::string mime) {
  mime_ = std::move(mime);
  return *this;
}

std::string Reply::MimeType() const { return raw_ ? mime_ : "application/json"; }

std::string Reply::Mesg() const {
  // With a printer, "%d" and 1234567 give "1,234,567"; without one, the number stays "1234567".
  if (fmt_) return fmt_->Sprintf(mesg_, std::span<const Any>(marg_));
  return Sprint(mesg_, marg_, /*grouping=*/false);
}

bool Reply::MarshalJSON(std::string* out, std::string* error) const {
  const std::string mesg = Mesg();
  platform::Result<std::string> text = [&] {
    if (!raw_) return WriteReplyDocument(code_, data_, mesg, 0);
    // The raw form carries no data; ordered_json keeps the members in the order code, mesg, mime,
    // raw.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    const platform::DismantleOnExit teardown(doc);
    doc["code"] = code_;
    if (!mesg.empty()) doc["mesg"] = mesg;
    if (!mime_.empty()) doc["mime"] = mime_;
    doc["raw"] = true;
    return platform::WriteJSON(doc, 0);
  }();
  if (!text.ok()) {
    *error = text.error();
    return false;
  }
  *out = std::move(text).value();
  return true;
}

std::string Reply::String() const {
  std::string out, error;
  // On failure, the writer's error text is returned in place of JSON, so String itself never
  // fails.
  if (!MarshalJSON(&out, &error)) return error;
  return out;
}

std::string Reply::Error() const {
  std::string mesg = Mesg();
  // An empty message falls back to the reason phrase: RawReply(501) gives "HTTP/501 Not
  // Implemented".
  if (mesg.empty()) mesg = StatusText(code_);
  return platform::Sprintf("HTTP/%d %s", code_, mesg);
}

void Reply::Emit(platform::http::ResponseWriter& w) {
  if (raw_) {
    EmitRaw(w);
  } else {
    EmitJSON(w);
  }
}

void Reply::EmitJSON(platform::http::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("X-Content-Type-Options", "nosniff");
  std::string body;
  if (platform::Result<std::string> text = WriteReplyDocument(code_, data_, Mesg(), 4);
      text.ok()) {
    body = std::move(text).value();
  } else {
    // On a build failure, nothing is written, so no body follows the headers.
    ReportLine("vorn.Reply.Emit:", text.error());
    return;
  }
  body += '\n';
  if (std::error_code ec = w.Write(body)) ReportLine("vorn.Reply.Emit:", ec.message());
}

void Reply::EmitRaw(platform::http::ResponseWriter& w) {
  // The chosen type is stored in mime_, so MimeType and String show it after sending.
  if (mime_.empty()) {
    mime_ = code_ >= 400 ? "text/plain; charset=utf-8" : "application/octet-stream";
  }
  w.header().Set("Content-Type", mime_);
  std::string mesg = Mesg();
  if (!mesg.empty()) {
    // The header carries the encoded text, and so does the body made from it below: "a\tb" goes
    // out as "YQli" in both.
    if (NeedsEncoding(mesg)) mesg = Base64Encode(mesg);
    w.header().Set("X-Vorn-Mesg", mesg);
    // Only an error code without data turns the message into the body; data that was set always
    // takes precedence.
    if (code_ >= 400 && std::holds_alternative<std::monostate>(data_)) {
      data_ = Bytes(mesg.begin(), mesg.end());
    }
  }
  w.header().Set("X-Content-Type-Options", "nosniff");
  // The code becomes the status line; one that cannot be a status must not go out as a
  // success, so it is answered as a server failure.
  if (code_ < 100 || code_ > 999) {
    ReportLine("vorn.RawReply:", platform::Sprintf("invalid status code %d", code_));
    w.WriteHeader(500);
    return;
  }
  w.WriteHeader(static_cast<int>(code_));
  if (const auto* b = std::get_if<Bytes>(&data_)) {
    if (b->empty()) return;
    if (std::error_code ec =
            w.Write(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()))) {
      ReportLine("vorn.RawReply:", ec.message());
    }
  } else if (const auto* r = std::get_if<Reader>(&data_)) {
    // Reads in 32 KiB chunks, so a 100000-byte stream goes out as three full chunks and one of
    // 1696 bytes.
    std::string buf(32 * 1024, '\0');
    std::istream& in = **r;
    // At the end of the stream, read sets eofbit/failbit, which stops the loop; gcount still gives
    // the bytes of the last short read.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const std::streamsize n = in.gcount();
      if (n > 0) {
        if (std::error_code ec = w.Write(std::string_view(buf.data(), n))) {
          ReportLine("vorn.RawReply:", ec.message());
          return;
        }
      }
    }
    // bad() is set by a real read failure, not by reaching the end, so only a real failure is
    // reported.
    if (in.bad()) ReportLine("vorn.RawReply:", "read error");
  }
}

trisk::Error Reply::UnmarshalJSON(std::string_view bytes) {
  trisk::Error err;
  // Every refusal raises inside Catch, which turns it into the returned error; all checks come
  // before the first field is stored.
  trisk::Catch(err, [&] {
    nlohmann::json doc = trisk::Check(platform::ReadJSON(bytes));
    const platform::DismantleOnExit teardown(doc);
    trisk::Assert(doc.is_object(), "json: cannot unmarshal %s into a map", doc.type_name());
    auto it = doc.find("code");
    trisk::Assert(it != doc.end(), "reply.Unmarshal: code missing or invalid");
    // Num accepts floats and truncates them, so "code": 404.9 sets 404; a text or a boolean is
    // refused.
    auto [code, bad] = Num(*it);
    trisk::Assert(!bad, "reply.Unmarshal: code missing or invalid");
    code_ = code;
    auto data = doc.find("data");
    if (data == doc.end() || data->is_null()) {
      SetData(std::monostate{});
    } else {
      SetData(std::move(*data));
    }
    auto mesg = doc.find("mesg");
    // A "mesg" that is not a text is ignored, and the old message is kept.
    if (mesg != doc.end() && mesg->is_string()) mesg_ = mesg->get<std::string>();
  });
  return err;
}

nlohmann::ordered_json MapReply(std::int64_t code,
                                const std::optional<nlohmann::ordered_json>& data,
                                const std::string& mesg) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["code"] = code;
  if (data) doc["data"] = *data;
  if (!mesg.empty()) doc["mesg"] = mesg;
  return doc;
}

std::pair<std::int64_t, trisk::Error> Num(const nlohmann::json& value) {
  using Limits = std::numeric_limits<std::int64_t>;
  // nlohmann also counts unsigned numbers as integers, so they are excluded here and handled in
  // the next branch.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return {value.get<std::int64_t>(), nullptr};
  }
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    // Values above INT64_MAX saturate: 18446744073709551615 gives 9223372036854775807.
    return {u > static_cast<std::uint64_t>(Limits::max()) ? Limits::max()
                                                          : static_cast<std::int64_t>(u),
            nullptr};
  }
  if (value.is_number_float()) {
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return {0, nullptr};
    // 9223372036854775808.0 is 2^63, the first double past INT64_MAX; -2^63 itself fits, hence the
    // strict < for the low end. Infinities land in these two branches as well.
    if (d >= 9223372036854775808.0) return {Limits::max(), nullptr};
    if (d < -9223372036854775808.0) return {Limits::min(), nullptr};
    return {static_cast<std::int64_t>(d), nullptr};
  }
  std::string type;
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      type = platform::TypeName<std::string>();
      break;
    case nlohmann::json::value_t::boolean:
      type = platform::TypeName<bool>();
      break;
    case nlohmann::json::value_t::object:
      type = "nlohmann::json::object_t";
      break;
    case nlohmann::json::value_t::array:
      type = "nlohmann::json::array_t";
      break;
    default:
      type = "<nil>";
      break;
  }
  return {0, trisk::Errorf("Num: cannot cast '%s' into '%s'", type,
                           platform::TypeName<std::int64_t>())};
}

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: 0xFF alone gives n = 0xFF0000, indexes 63 and 48,
    // "/w", then "==".
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // Two leftover bytes give three characters and one '='; a single byte gives two characters and
    // '=='.
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vorn::internal
