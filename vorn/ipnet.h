#ifndef VORN_IPNET_H_
#define VORN_IPNET_H_

// Trusted networks: whether a request comes from a client the service trusts. The loopback
// ranges 127.0.0.0/8 and ::1/128 are trusted by every NetRange.
//
// Thread-safety: a NetRange may be used by any number of requests at once; its list is
// loaded from the provider exactly once, at the first Contains, and only read afterwards.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/http/http.h"
#include "platform/ipnet.h"

namespace vorn {

class NetRange {
 public:
  using Provider = std::function<std::vector<platform::IPNet>()>;

  // A fixed list of networks.
  explicit NetRange(std::vector<platform::IPNet> networks) : rng_(std::move(networks)) {}
  // A list the provider gives at the first Contains.
  explicit NetRange(Provider get) : get_(std::move(get)) {}

  NetRange(const NetRange&) = delete;
  NetRange& operator=(const NetRange&) = delete;

  // True when one of the networks holds `addr` (the loopback ranges are not consulted here).
  bool Contains(const platform::IPAddr& addr);

  // True when the client of `r` is loopback or in the list. With `use_forwarded`, the client
  // is the first item of "X-Forwarded-For" when that parses as an address; otherwise it is
  // the host of the remote address. Every address problem counts as untrusted.
  bool IsTrustedRequest(const platform::http::Request& r, bool use_forwarded);

 private:
  const Provider get_;
  std::vector<platform::IPNet> rng_;  // written once under init_, read-only afterwards
  std::once_flag init_;
};

}  // namespace vorn

#endif  // VORN_IPNET_H_
