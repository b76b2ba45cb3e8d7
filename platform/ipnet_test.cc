/*
 * Table-driven tests of ParseIP, ParseCIDR with Contains, and SplitHostPort. Each case names its
 * input and either the expected result or the exact error text. Accepted addresses are checked by
 * printing them back with String(), so parsing and canonical output are tested together.
 */
#include "platform/ipnet.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ParseIPTest, Forms) {
  const struct {
    std::string_view in;
    std::string_view canonical;  // "" when the text must be refused
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:10.0.0.1", "10.0.0.1"},  // mapped: the same address as its IPv4 form
      {"::ffff:a00:1", "10.0.0.1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::", "fe80::"},
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.1.1.1", ""},
      {"01.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {" 1.2.3.4", ""},
      {"1..2.3", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1::2::3", ""},
      {":1::", ""},
      {"1:", ""},
      {"12345::", ""},
      {"1:2:3:4:5:6:7::8", ""},
      {"::1.2.3", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"::ffff:1.2.3.4:1", ""},
      {"localhost", ""},
  };
  // SCOPED_TRACE tags each failure with its input, since all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = ParseIP(c.in);
    // A refused input must appear verbatim after the fixed prefix, trailing or leading spaces
    // included.
    if (c.canonical.empty()) {
      EXPECT_EQ(r.error(), "invalid IP address: " + std::string(c.in));
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().String(), c.canonical);
    }
  }
  // The mapped and dotted spellings must give identical bytes, not just identical text.
  EXPECT_EQ(ParseIP("10.0.0.1").value(), ParseIP("::ffff:10.0.0.1").value());
  EXPECT_TRUE(ParseIP("::ffff:10.0.0.1").value().Is4());
  EXPECT_FALSE(ParseIP("::1").value().Is4());
}

// The /25 network keeps only the top bit of the last byte, so .127 (top bit 0) lies outside it and
// .200 (top bit 1) lies inside.
TEST(IPNetTest, Contains) {
  const struct {
    std::string_view net, addr;
    bool in;
  } cases[] = {
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "127.255.255.254", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // mapped form of a loopback address
      {"127.0.0.0/8", "::1", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"::1/128", "127.0.0.1", false},
      {"10.1.2.3/16", "10.1.200.9", true},  // host bits of the network are ignored
      {"10.1.2.3/16", "10.2.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 network holds no IPv6 address
      {"::/0", "2001:db8::1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + std::string(c.addr));
    const auto net = ParseCIDR(c.net);
    ASSERT_TRUE(net.ok()) << net.error();
    const auto addr = ParseIP(c.addr);
    ASSERT_TRUE(addr.ok());
    EXPECT_EQ(net.value().Contains(addr.value()), c.in);
  }
  // The stored address is masked when parsed, and a prefix with a leading zero is read as decimal.
  EXPECT_EQ(ParseCIDR("10.1.2.3/16").value().String(), "10.1.0.0/16");
  EXPECT_EQ(ParseCIDR("10.0.0.0/08").value().bits, 8);
}

TEST(IPNetTest, BadCIDR) {
  for (std::string_view bad : {"127.0.0.1", "127.0.0.0/33", "::/129", "x/8", "1.2.3.4/", "/8",
                               "1.2.3.4/-1", "1.2.3.4/8x", "1.2.3.4/ 8", "1.2.3.4/99999"}) {
    EXPECT_EQ(ParseCIDR(bad).error(), "invalid CIDR address: " + std::string(bad));
  }
}

// A bracketed host keeps everything inside the brackets, a zone included. An unbracketed host may
// hold no colon.
TEST(SplitHostPortTest, Table) {
  const struct {
    std::string_view in, host, port, error;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1", "5000", ""},
      {"[::1]:5000", "::1", "5000", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"host:", "host", "", ""},
      {":80", "", "80", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:81", "", "", "address [::1]:80:81: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = SplitHostPort(c.in);
    // An empty expected error marks success, and only then are host and port compared.
    EXPECT_EQ(r.error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.value().host, c.host);
      EXPECT_EQ(r.value().port, c.port);
    }
  }
}

}  // namespace
}  // namespace platform
