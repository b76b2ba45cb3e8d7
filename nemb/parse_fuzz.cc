// Parses arbitrary bytes, then checks that writing what was read and reading it again gives
// the same sets and trailing data, and that a failure is one of the two shared errors.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "nemb/props.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const nemb::ParseResult r = nemb::Parse(in);
  if (r.err != nullptr) {
    Check(r.err == &nemb::ErrUnexpectedEOF() || r.err == &nemb::ErrInvalidSequence());
    Check(r.props.empty() && r.trailing.empty());
    return 0;
  }
  for (const nemb::Prop& p : r.props) Check(!p.Empty());
  Check(r.trailing.empty() || r.trailing.data() >= data);

  // With trailing data: every set and the trailing bytes come back.
  const nemb::Written with = r.props.SerializeTo({}, r.trailing);
  const nemb::ParseResult again = nemb::Parse(with.bytes());
  Check(again.err == nullptr);
  Check(again.props == r.props);
  Check(SameBytes(again.trailing, r.trailing));

  // Without trailing data: the sets come back and nothing trails.
  const std::vector<uint8_t> plain = r.props.Serialize();
  const nemb::ParseResult plain_again = nemb::Parse(plain);
  Check(plain_again.err == nullptr && plain_again.props == r.props && plain_again.trailing.empty());

  // A caller buffer long enough gets the same bytes as a fresh one.
  std::vector<uint8_t> buf(with.size() + 2, 0xee);
  const nemb::Written reused = r.props.SerializeTo(buf, r.trailing);
  Check(reused.in_caller_buffer() && SameBytes(reused.bytes(), with.bytes()));

  // The getters that never fail read every tag of the first set without trouble.
  if (!r.props.empty()) {
    const nemb::Prop& first = r.props[0];
    size_t total = 2;
    for (int tag = 1; tag <= 255; ++tag) {
      const auto t = static_cast<uint8_t>(tag);
      const auto values = first.Gets(t);
      for (const auto& v : values) total += 2 + v.size();
      Check(first.Get(t) == (values.empty() ? nemb::Bytes() : values[0]));
      Check(first.Uint8s(t).size() == values.size() && first.Uint32s(t).size() == values.size());
      first.Int32(t);
    }
    Check(total == first.Size());
  }
  return 0;
}
