#include "nemb/param.h"

#include "nemb/error.h"

namespace nemb::internal {

uint64_t ReadUvarint(std::string_view in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarintLen; ++i) {
    const auto b = static_cast<uint8_t>(in[i]);
    // The tenth byte holds only bit 63; anything more overflows.
    if (i == kMaxVarintLen - 1 && b > 1) break;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return v;
  }
  Raise("varint: buffer too short");
}

}  // namespace nemb::internal
