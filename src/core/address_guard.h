// Which addresses outbound requests may reach. Requests whose target comes
// from a tenant (a feed server, a plug-in's endpoint) must not be steered at
// the installation's own network: loopback, private, shared (100.64.0.0/10),
// link-local, unspecified, multicast and reserved addresses are refused unless
// the operator's ranges (--outbound-allow-cidrs) admit them. IPv6 forms that
// carry an IPv4 address (::ffff:a.b.c.d, ::a.b.c.d, 64:ff9b::/96, 2002::/16)
// are judged by the IPv4 inside.
// The guard runs on the resolved address, so a name cannot hide a refused one.
#pragma once

#include "core/error.h"
#include "core/http_client.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nq::net {

// An address range. IPv4 ranges are kept in their IPv4-mapped IPv6 form
// (::ffff:0:0/96 plus the IPv4 prefix), so both families match one way.
struct Cidr {
  std::array<uint8_t, 16> base{};
  int bits = 0;  // prefix length over the 128 bits

  bool Contains(const std::array<uint8_t, 16>& addr) const;
  std::string Text() const;  // "10.0.0.0/8", "fc00::/7"
  bool operator==(const Cidr&) const = default;
};

// "a.b.c.d/n", "a.b.c.d" (a /32), "x::y/n" or "x::y" (a /128); bits past the
// prefix are cleared.
Result<Cidr> ParseCidr(std::string_view text);
// Ranges separated by commas, blanks around each ignored; empty text is none.
Result<std::vector<Cidr>> ParseCidrList(std::string_view comma_separated);

struct AddressPolicy {
  std::vector<Cidr> allow;     // the operator's admitted ranges (--outbound-allow-cidrs)
  bool allow_private = false;  // private (RFC 1918, unique-local) and shared admitted, as for a plug-in's LAN
};

// Nothing when `ip` (the text form of an address) may be reached; else an
// error that names the address and why it is refused.
Error CheckAddress(const AddressPolicy& policy, std::string_view ip);

// The client's guard over CheckAddress with this policy.
AddressGuard MakeAddressGuard(AddressPolicy policy);

}  // namespace nq::net
