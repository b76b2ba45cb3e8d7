// Query strings, URLs and the number and address parsers see raw client bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ipnet.h"
#include "platform/strconv.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const platform::ParsedQuery q = platform::ParseQuery(in);
  // Decoding never grows a text, so no pair can be larger than the input.
  for (const auto& [name, value] : q.pairs) {
    if (name.size() + value.size() > size) std::abort();
  }
  (void)platform::ParseURL(in);
  const auto i = platform::ParseInt(in);
  if (!i.ok() && i.error().find("strconv.ParseInt: parsing \"") != 0) std::abort();
  (void)platform::ParseUint(in);
  (void)platform::ParseFloat(in, 32);
  (void)platform::ParseFloat(in, 64);
  (void)platform::ParseCIDR(in);
  const auto ip = platform::ParseIP(in);
  // An address must survive its own text form.
  if (ip.ok() && !(platform::ParseIP(ip->String()).value() == *ip)) std::abort();
  (void)platform::SplitHostPort(in);
  return 0;
}
