// The outbound address guard: which ranges are refused, what opens them, the
// IPv6 forms that carry an IPv4 address, and the operator's range list.
#include "core/address_guard.h"

#include <gtest/gtest.h>

namespace nq {
namespace {

using net::AddressPolicy;
using net::CheckAddress;

// Runs literal addresses through CheckAddress under different policies and compares the exact
// refusal text. An Error that tests false means the address is admitted, so EXPECT_FALSE marks the
// reachable cases. Policy() builds the policy from a comma-separated range list and the private
// flag; it unwraps the parse result, so it takes only well-formed lists, and malformed ones go to
// the parsers directly.
net::AddressPolicy Policy(std::string_view allow, bool allow_private = false) {
  return AddressPolicy{net::ParseCidrList(allow).value(), allow_private};
}

TEST(AddressGuardTest, RangesAndWhatOpensThem) {
  struct Case {
    const char* ip;
    const char* refused_as;  // empty: reachable with no policy
    // Whether allow_private alone admits the address. It is read only for refused rows.
    bool opened_by_private;
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback", false},
      {"127.255.255.254", "loopback", false},
      {"::1", "loopback", false},
      {"10.1.2.3", "private", true},
      {"172.16.0.1", "private", true},
      {"172.31.255.255", "private", true},
      {"192.168.4.4", "private", true},
      {"fd12:3456::1", "private", true},
      {"fc00::1", "private", true},
      {"100.64.0.1", "shared", true},
      {"100.127.255.255", "shared", true},
      {"169.254.169.254", "link-local", false},
      {"fe80::1", "link-local", false},
      {"febf::1", "link-local", false},
      {"0.0.0.0", "unspecified", false},
      {"0.1.2.3", "unspecified", false},
      {"::", "unspecified", false},
      {"224.0.0.1", "multicast", false},
      {"239.255.255.250", "multicast", false},
      {"ff02::1", "multicast", false},
      {"192.0.0.8", "reserved", false},
      {"198.18.0.1", "reserved", false},
      {"198.19.255.255", "reserved", false},
      // IPv4 carried in IPv6 is judged by the IPv4 inside.
      {"::ffff:127.0.0.1", "loopback", false},
      {"::ffff:10.0.0.1", "private", true},
      {"64:ff9b::a9fe:a9fe", "link-local", false},
      {"2002:7f00:1::", "loopback", false},
      {"2002:c0a8:101::1", "private", true},
      {"::127.0.0.1", "loopback", false},
      {"::a9fe:a9fe", "link-local", false},
      {"::10.1.2.3", "private", true},
      {"::ffff:100.64.0.1", "shared", true},
      {"::0.0.0.2", "unspecified", false},
      // Reachable: public and the neighbours of each range.
      {"8.8.8.8", "", false},
      {"172.15.255.255", "", false},
      {"172.32.0.0", "", false},
      {"192.169.0.1", "", false},
      {"198.20.0.1", "", false},
      {"192.0.1.1", "", false},
      {"100.63.255.255", "", false},
      {"100.128.0.0", "", false},
      {"::8.8.8.8", "", false},
      {"fec0::1", "", false},
      {"2001:4860:4860::8888", "", false},
      {"::ffff:8.8.8.8", "", false},
      {"2002:0808:0808::", "", false},
  };
  const AddressPolicy none;
  // The list is empty, so the flag is the only difference from the default policy.
  const AddressPolicy priv = Policy("", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Error e = CheckAddress(none, c.ip);
    if (std::string_view(c.refused_as).empty()) {
      EXPECT_FALSE(e) << e.Message();
      continue;
    }
    ASSERT_TRUE(e);
    // The message quotes the address as it was given, not the IPv4 found inside it.
    EXPECT_EQ(e.Message(), fmt::format("{} is a {} address, not admitted by --outbound-allow-cidrs", c.ip, c.refused_as));
    EXPECT_EQ(e.Kind(), ErrorKind::kForbidden);
    // The flag opens private and shared ranges only; loopback, link-local and the rest stay
    // refused.
    EXPECT_EQ(!CheckAddress(priv, c.ip), c.opened_by_private);
  }
}

TEST(AddressGuardTest, OperatorRangesAdmitExactlyWhatTheyCover) {
  // Blanks around entries and the trailing comma are tolerated. Naming a range also opens kinds
  // that the private flag does not, such as loopback.
  const AddressPolicy p = Policy(" 127.0.0.1/32 , fe80::/64,10.0.0.0/8,");
  EXPECT_FALSE(CheckAddress(p, "127.0.0.1"));
  EXPECT_FALSE(CheckAddress(p, "::ffff:127.0.0.1"));  // through the IPv4 inside
  EXPECT_TRUE(CheckAddress(p, "127.0.0.2"));
  EXPECT_FALSE(CheckAddress(p, "fe80::abcd"));
  // A /64 fixes the first four groups, and the fourth is 1 here instead of 0.
  EXPECT_TRUE(CheckAddress(p, "fe80:0:0:1::1"));
  EXPECT_FALSE(CheckAddress(p, "10.200.0.1"));
  EXPECT_TRUE(CheckAddress(p, "192.168.0.1"));
  EXPECT_TRUE(CheckAddress(p, "::1"));
  EXPECT_EQ(CheckAddress(p, "not-an-ip").Message(), "\"not-an-ip\" is not an IP address");
}

TEST(AddressGuardTest, ParsesRangesAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    const char* want;  // the range's text, or the error
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.9.8.7/8", "10.0.0.0/8"},
      {"192.168.1.1", "192.168.1.1/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fc00::/7", "fc00::/7"},
      {"fe80::1:2/10", "fe80::/10"},
      {"::1", "::1/128"},
      {"10.0.0.0/33", "invalid CIDR \"10.0.0.0/33\": prefix length must be 0 to 32"},
      {"::/129", "invalid CIDR \"::/129\": prefix length must be 0 to 128"},
      {"10.0.0.0/", "invalid CIDR \"10.0.0.0/\": prefix length must be 0 to 32"},
      {"10.0.0.0/8x", "invalid CIDR \"10.0.0.0/8x\": prefix length must be 0 to 32"},
      {"10.0.0.0/-1", "invalid CIDR \"10.0.0.0/-1\": prefix length must be 0 to 32"},
      {"10.0.0/8", "invalid CIDR \"10.0.0/8\": not an IP address"},
      {"example.com/8", "invalid CIDR \"example.com/8\": not an IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = net::ParseCidr(c.text);
    EXPECT_EQ(r.ok() ? r->Text() : r.error().Message(), c.want);
  }
  EXPECT_TRUE(net::ParseCidrList("").value().empty());
  // One bad entry fails the whole list, even after a good one, and the error names just that
  // entry, trimmed.
  EXPECT_EQ(net::ParseCidrList("10.0.0.0/8, bad").error().Message(), "invalid CIDR \"bad\": not an IP address");
}

}  // namespace
}  // namespace nq
