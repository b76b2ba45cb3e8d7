/*
 * Decides whether a request comes from a trusted client. The address comes from the forwarded
 * header or the connection, is checked first against the fixed loopback networks, and then against
 * the range's own list, which a provider may fill at first use.
 */
#include "vorn/ipnet.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unicode.h"

namespace vorn {
namespace {

const std::array<platform::IPNet, 2>& LoopbackNetworks() {
  static const std::array<platform::IPNet, 2> nets = {
      platform::ParseCIDR("127.0.0.0/8").value(),
      platform::ParseCIDR("::1/128").value(),
  };
  return nets;
}

}  // namespace

bool NetRange::Contains(const platform::IPAddr& addr) {
  // call_once runs the provider once even when many requests arrive together; a range built from a
  // fixed list has no provider and keeps that list.
  std::call_once(init_, [this] {
    if (get_) rng_ = get_();
  });
  for (const platform::IPNet& n : rng_) {
    if (n.Contains(addr)) return true;
  }
  return false;
}

bool NetRange::IsTrustedRequest(const platform::http::Request& r, bool use_forwarded) {
  std::optional<platform::IPAddr> addr;
  if (use_forwarded) {
    const std::string xff = r.header.Get("X-Forwarded-For");
    // With no comma, find returns npos and substr keeps the whole header; an absent header gives
    // an empty text that fails to parse, so the remote address is used.
    const std::string_view first = std::string_view(xff).substr(0, xff.find(','));
    if (auto ip = platform::ParseIP(platform::TrimSpace(first)); ip.ok()) addr = ip.value();
  }
  if (!addr) {
    auto hp = platform::SplitHostPort(r.remote_addr);
    if (!hp.ok()) return false;
    auto ip = platform::ParseIP(hp.value().host);
    if (!ip.ok()) return false;
    addr = ip.value();
  }
  for (const platform::IPNet& n : LoopbackNetworks()) {
    if (n.Contains(*addr)) return true;
  }
  return Contains(*addr);
}

}  // namespace vorn
