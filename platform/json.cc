#include "platform/json.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <new>

namespace platform {
namespace {

// Finds the first number that JSON cannot represent, so the writer can refuse the whole
// document instead of silently turning it into null as nlohmann::json would.
template <class Json>
const Json* FirstNonFinite(const Json& v) {
  if (v.is_number_float()) {
    return std::isfinite(v.template get<double>()) ? nullptr : &v;
  }
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (const Json* bad = FirstNonFinite(item)) return bad;
    }
  }
  return nullptr;
}

// These characters only ever occur inside strings of a serialised document, never in its
// structure, so replacing them over the whole text is exact.
std::string EscapeForHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class Json>
Result<std::string> WriteAnyJSON(const Json& value, int indent) {
  if (const Json* bad = FirstNonFinite(value)) {
    const double d = bad->template get<double>();
    return Fail(std::string("json: unsupported value: ") +
                (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  // The replace handler cannot throw, and no other failure is left for dump() to report.
  const std::string text = value.dump(indent > 0 ? indent : -1, ' ', /*ensure_ascii=*/false,
                                      Json::error_handler_t::replace);
  return EscapeForHTML(text);
}

}  // namespace

Result<std::string> WriteJSON(const nlohmann::json& value, int indent) {
  return WriteAnyJSON(value, indent);
}

Result<std::string> WriteJSON(const nlohmann::ordered_json& value, int indent) {
  return WriteAnyJSON(value, indent);
}

namespace {

// Documents nested deeper than this are refused before parsing: copying, writing and destroying
// a value recurse once per level, and outside input must not be able to exhaust a thread's
// stack that way.
constexpr std::size_t kMaxDepth = 1000;

bool NestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> ReadJSON(std::string_view text) {
  if (NestsDeeperThan(text, kMaxDepth)) return Fail("json: exceeded max depth");
  // nlohmann::json::parse would destroy what it had built when the read fails (a syntax error
  // or a failed allocation halfway); its own builder fills a value held here instead, which is
  // taken apart. nlohmann reports parse failures only by exception; this adapter turns them into
  // our error text.
  nlohmann::json value;
  try {
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(value, /*allow_exceptions=*/true);
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::bad_alloc&) {
    Dismantle(value);
    throw;
  } catch (const std::exception& e) {
    Dismantle(value);
    return Fail(e.what());
  }
  return value;
}

}  // namespace platform
