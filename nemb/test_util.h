#ifndef NEMB_TEST_UTIL_H_
#define NEMB_TEST_UTIL_H_

// Hex helpers for the codec's tests: byte sequences are written as in protocol notes,
// "01 01 02 03", spaces optional.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nemb::testing {

inline std::vector<uint8_t> Unhex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ') continue;
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    ++i;
  }
  return out;
}

inline std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  return Hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A raw byte string value, as a byte span Set accepts.
inline std::vector<uint8_t> Raw(std::string_view hex) { return Unhex(hex); }

}  // namespace nemb::testing

#endif  // NEMB_TEST_UTIL_H_
