/*
 * Encodes form fields as application/x-www-form-urlencoded text: QueryEscape escapes each byte,
 * and EncodeForm sorts the fields by key before joining the escaped pairs with "&" and "=".
 */
#include "platform/url.h"

#include <algorithm>

namespace platform {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high and low nibbles index the hex table: "/" (0x2F) becomes %2F, and a UTF-8 byte
      // such as 0xC3 becomes %C3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeForm(std::vector<FormField> fields) {
  // Stable, so repeated keys go out in the order the caller gave them.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const FormField& a, const FormField& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : fields) {
    // Every field writes at least "=", so out is non-empty after the first field and "&" goes
    // before each later one.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace platform
