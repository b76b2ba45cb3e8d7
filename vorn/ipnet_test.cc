#include "vorn/ipnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorn {
namespace {

std::vector<platform::IPNet> Nets(std::initializer_list<const char*> cidrs) {
  std::vector<platform::IPNet> out;
  for (const char* c : cidrs) out.push_back(platform::ParseCIDR(c).value());
  return out;
}

TEST(NetRangeTest, IsTrustedRequest) {
  struct Case {
    const char* remote;
    const char* xff;  // nullptr: no header
    bool use_forwarded;
    bool with_ten;  // the range list holds 10.0.0.0/8
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", nullptr, false, false, true},
      {"127.9.9.9:5000", nullptr, false, false, true},
      {"[::1]:5000", nullptr, false, false, true},
      {"10.0.0.1:5000", nullptr, false, false, false},
      {"10.0.0.1:5000", nullptr, false, true, true},
      {"[::ffff:10.0.0.1]:5000", nullptr, false, true, true},
      // the first forwarded item is the client
      {"127.0.0.1:5000", "10.0.0.1, 127.0.0.1", true, false, false},
      {"127.0.0.1:5000", "10.0.0.1, 127.0.0.1", true, true, true},
      {"10.0.0.1:5000", " 127.0.0.1 ,10.0.0.1", true, false, true},
      // without the flag the header is not read
      {"127.0.0.1:5000", "192.168.1.1", false, false, true},
      // an unparsable first item falls back to the remote address
      {"127.0.0.1:5000", "unknown, 10.0.0.1", true, false, true},
      {"192.168.1.1:5000", "", true, false, false},
      // address problems are untrusted
      {"127.0.0.1", nullptr, false, false, false},
      {"localhost:80", nullptr, false, false, false},
      {"", nullptr, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " / " + (c.xff ? c.xff : "-"));
    platform::http::Request r;
    r.remote_addr = c.remote;
    if (c.xff != nullptr) r.header.Set("X-Forwarded-For", c.xff);
    NetRange range(c.with_ten ? Nets({"10.0.0.0/8"}) : Nets({}));
    EXPECT_EQ(range.IsTrustedRequest(r, c.use_forwarded), c.want);
  }
}

TEST(NetRangeTest, ProviderLoadedExactlyOnce) {
  std::atomic<int> calls{0};
  NetRange range([&] {
    ++calls;
    return Nets({"192.168.0.0/16", "fd00::/8"});
  });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        if (!range.Contains(platform::ParseIP("192.168.3.4").value())) ++wrong;
        if (!range.Contains(platform::ParseIP("fd00::1").value())) ++wrong;
        if (range.Contains(platform::ParseIP("10.0.0.1").value())) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(wrong, 0);
  // The loopback ranges are trusted by the request test, not held by the list.
  EXPECT_FALSE(range.Contains(platform::ParseIP("127.0.0.1").value()));
}

}  // namespace
}  // namespace vorn
