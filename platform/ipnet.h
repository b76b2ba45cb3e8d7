#ifndef PLATFORM_IPNET_H_
#define PLATFORM_IPNET_H_

// IP addresses and networks with the rules of Go's net package, for deciding whether a client
// lies in a trusted range. Value types; all functions are pure and thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// An IPv4 or IPv6 address, always held in 16 bytes: IPv4 addresses as IPv4-mapped IPv6
// (::ffff:a.b.c.d), so "10.0.0.1" and "::ffff:10.0.0.1" are the same address, as in Go.
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};

  // True for IPv4 and IPv4-mapped addresses.
  bool Is4() const;
  bool operator==(const IPAddr&) const = default;
  // "10.0.0.1" for IPv4 and mapped addresses, otherwise the RFC 5952 form ("::1").
  std::string String() const;
};

// Dotted decimal IPv4 (four fields 0-255, no leading zeros) or IPv6 (hex groups, one "::",
// an optional dotted IPv4 tail). Zones ("fe80::1%eth0"), brackets and white space are
// refused: "invalid IP address: <s>".
Result<IPAddr> ParseIP(std::string_view s);

// A network: address and prefix length. `v4` says the prefix counts IPv4 bits (the network
// was written in dotted form); IPv4-mapped networks written in IPv6 form count IPv6 bits but
// still contain the matching IPv4 addresses, as Go's IPNet does.
struct IPNet {
  IPAddr ip;  // already masked
  int bits = 0;
  bool v4 = false;

  bool Contains(const IPAddr& addr) const;
  // "127.0.0.0/8", "::1/128".
  std::string String() const;
};

// "address/prefix" with a decimal prefix within the address family's width (leading zeros
// allowed, as Go's ParseCIDR allows them). Failure: "invalid CIDR address: <s>".
Result<IPNet> ParseCIDR(std::string_view s);

// "host:port", "[v6]:port" -> host (without brackets) and port, views into `hostport`.
// Failures read "address <hostport>: <why>", why one of "missing port in address",
// "too many colons in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address".
struct HostPort {
  std::string_view host;
  std::string_view port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace platform

#endif  // PLATFORM_IPNET_H_
