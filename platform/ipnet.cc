/*
 * Parses IPv4 and IPv6 text into one 16-byte form, prints it back, and tests whether an address
 * lies in a network. ParseIP sends text that holds a colon to ParseV6 and all other text to
 * ParseV4. ParseV6 also calls ParseV4 for a dotted tail. ParseCIDR builds on ParseIP and masks the
 * host bits once, so Contains only has to compare prefixes through MaskedEqual. SplitHostPort
 * looks only at the text and returns views into its argument.
 */
#include "platform/ipnet.h"

#include <cstdio>
#include <string>

namespace platform {
namespace {

// The first twelve bytes of an IPv4-mapped address. Is4 tests for them, and ParseIP writes them in
// front of every dotted IPv4 address.
constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dotted decimal fields into out[0..3].
bool ParseV4(std::string_view s, std::uint8_t* out) {
  int field = 0;
  std::size_t i = 0;
  while (field < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    const std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    // Only a one-digit field may begin with zero: "0" passes, while "00" and "01" fail.
    if (i - start > 1 && s[start] == '0') return false;  // "01" could be read as octal
    out[field++] = static_cast<std::uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool ParseV6(std::string_view s, std::array<std::uint8_t, 16>* out) {
  std::array<std::uint8_t, 16> b{};
  int ellipsis = -1;  // byte index of "::"
  std::size_t i = 0;
  int n = 0;  // bytes written
  // The loop expects a group first, so a leading "::" is handled here. A single leading colon, as
  // in ":1::", fails at the empty-group check instead.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      *out = b;
      return true;
    }
  }
  while (i < s.size()) {
    std::size_t j = i;
    int v = 0;
    // Up to five digits are read, so a five-digit group such as "12345" is seen and refused below
    // instead of being split.
    while (j < s.size() && j - i < 5 && HexVal(s[j]) >= 0) {
      v = (v << 4) | HexVal(s[j]);
      ++j;
    }
    if (j == i || j - i > 4) return false;
    if (j < s.size() && s[j] == '.') {
      // A dotted IPv4 tail takes the last four bytes.
      if (ellipsis < 0 && n != 12) return false;
      // With no "::", the tail must follow exactly six groups. With a "::", the tail must still
      // fit in the sixteen bytes.
      if (n + 4 > 16) return false;
      if (!ParseV4(s.substr(i), &b[n])) return false;
      n += 4;
      i = s.size();
      break;
    }
    if (n + 2 > 16) return false;
    b[n++] = static_cast<std::uint8_t>(v >> 8);
    b[n++] = static_cast<std::uint8_t>(v);
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    if (n == 16) return false;  // "::" must stand for at least one group
    const int tail = n - ellipsis;
    const int gap = 16 - n;
    for (int k = tail - 1; k >= 0; --k) b[ellipsis + gap + k] = b[ellipsis + k];
    for (int k = 0; k < gap; ++k) b[ellipsis + k] = 0;
  } else if (n != 16) {
    return false;
  }
  *out = b;
  return true;
}

// Network bytes and mask compared over 4 bytes (IPv4 view) or 16.
bool MaskedEqual(const std::uint8_t* a, const std::uint8_t* b, int len, int bits) {
  for (int i = 0; i < len; ++i) {
    // Bits are spent eight per byte, so bits 25 over four bytes gives the masks ff, ff, ff, 80.
    // Once bits reach zero, every later byte has mask 0 and always matches.
    const int take = bits >= 8 ? 8 : (bits > 0 ? bits : 0);
    bits -= 8;
    const auto m = static_cast<std::uint8_t>(take == 0 ? 0 : 0xFF << (8 - take));
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

}  // namespace

bool IPAddr::Is4() const {
  for (std::size_t i = 0; i < kV4Prefix.size(); ++i) {
    if (bytes[i] != kV4Prefix[i]) return false;
  }
  return true;
}

std::string IPAddr::String() const {
  char buf[64];
  if (Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  // The longest run of two or more zero groups becomes "::" (the first of equal runs).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0) {
      int j = i;
      while (j < 8 && bytes[2 * j] == 0 && bytes[2 * j + 1] == 0) ++j;
      // The strict > keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 both zero runs are two
      // groups long, and the first one is compressed.
      if (j - i > best_len && j - i >= 2) {
        best = i;
        best_len = j - i;
      }
      i = j;
    } else {
      ++i;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", bytes[2 * i] << 8 | bytes[2 * i + 1]);
    out += buf;
  }
  return out;
}

Result<IPAddr> ParseIP(std::string_view s) {
  IPAddr a;
  bool ok = false;
  if (s.find(':') != std::string_view::npos) {
    ok = ParseV6(s, &a.bytes);
  } else {
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), a.bytes.begin());
    ok = ParseV4(s, &a.bytes[12]);
  }
  if (!ok) return Fail("invalid IP address: " + std::string(s));
  return a;
}

bool IPNet::Contains(const IPAddr& addr) const {
  if (v4) return addr.Is4() && MaskedEqual(&ip.bytes[12], &addr.bytes[12], 4, bits);
  return MaskedEqual(ip.bytes.data(), addr.bytes.data(), 16, bits);
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(bits); }

Result<IPNet> ParseCIDR(std::string_view s) {
  auto fail = [&] { return Fail("invalid CIDR address: " + std::string(s)); };
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view addr = s.substr(0, slash), prefix = s.substr(slash + 1);
  const auto ip = ParseIP(addr);
  if (!ip.ok()) return fail();
  IPNet net;
  net.v4 = addr.find(':') == std::string_view::npos;
  const int width = net.v4 ? 32 : 128;
  // A prefix of at most four digits cannot overflow int, and "99999" is refused before it is
  // summed. Leading zeros pass, so "08" gives 8.
  if (prefix.empty() || prefix.size() > 4) return fail();
  int bits = 0;
  for (const char c : prefix) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
  }
  if (bits > width) return fail();
  net.bits = bits;
  net.ip = *ip;
  // Mask the host part away; an IPv4 prefix counts from byte 12.
  const int first = net.v4 ? 12 : 0;
  for (int i = first, left = bits; i < 16; ++i, left -= 8) {
    const int take = left >= 8 ? 8 : (left > 0 ? left : 0);
    net.ip.bytes[i] &= static_cast<std::uint8_t>(take == 0 ? 0 : 0xFF << (8 - take));
  }
  return net;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  // The last colon separates the port, so the port may be empty ("host:"). Empty input fails here,
  // before hostport[0] is read.
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  std::size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The closing bracket must be followed directly by the last colon. "[::1]:80:81" has a colon
    // there but also a later one, and "[::1]x:80" has neither.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hp.host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    hp.host = hostport.substr(0, i);
    if (hp.host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k start past the brackets already accepted, so any other bracket fails. Without brackets
  // both are 0, so any bracket at all fails.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  hp.port = hostport.substr(i + 1);
  return hp;
}

}  // namespace platform
