/*
 * Decides whether an outbound address may be reached by comparing it with ranges, all held as 16
 * bytes so that one prefix match serves both families. CheckAddress parses the text, extracts an
 * IPv4 address carried inside an IPv6 one, and asks the operator's ranges first and the built-in
 * table of refused ranges second. An address that neither covers is admitted.
 */
#include "core/address_guard.h"

#include "core/strings.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace nq::net {
namespace {

using Addr = std::array<uint8_t, 16>;

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The 16-byte form of an address text; IPv4 becomes ::ffff:a.b.c.d.
bool ParseAddr(std::string_view text, Addr& out, bool& v4) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out.data(), kMappedPrefix, 12);
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    v4 = false;
    return true;
  }
  return false;
}

// Tells an IPv4 range from an IPv6 one when it is printed, since a Cidr does not record its
// family.
bool IsMapped(const Addr& a) { return std::memcmp(a.data(), kMappedPrefix, 12) == 0; }

// The IPv4 address an IPv6 address carries (mapped, IPv4-compatible ::/96,
// NAT64 well-known prefix, 6to4), in mapped form; the address itself otherwise.
Addr Embedded(const Addr& a) {
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr uint8_t kCompatible[12] = {};
  Addr out{};
  std::memcpy(out.data(), kMappedPrefix, 12);
  // Both forms keep the IPv4 address in the last four bytes: 64:ff9b::7f00:1 gives 127.0.0.1. An
  // already mapped address matches no case here and is returned unchanged.
  if (std::memcmp(a.data(), kNat64, 12) == 0 || std::memcmp(a.data(), kCompatible, 12) == 0) {
    std::memcpy(out.data() + 12, a.data() + 12, 4);
    return out;
  }
  // 6to4 keeps it right after the 2002 prefix, in bytes 2 to 5: 2002:a00:1:: gives 10.0.0.1.
  if (a[0] == 0x20 && a[1] == 0x02) {
    std::memcpy(out.data() + 12, a.data() + 2, 4);
    return out;
  }
  return a;
}

Cidr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  Cidr r;
  std::memcpy(r.base.data(), kMappedPrefix, 12);
  r.base[12] = a, r.base[13] = b, r.base[14] = c, r.base[15] = d;
  r.bits = 96 + bits;
  return r;
}

Cidr V6(std::initializer_list<uint8_t> head, int bits) {
  Cidr r;
  size_t i = 0;
  for (uint8_t b : head) r.base[i++] = b;
  r.bits = bits;
  return r;
}

// Tells what lifts a refusal: only the operator's ranges, or also the policy's allow_private.
enum class Opens { kAllowOnly, kAllowOrPrivate };

struct Refused {
  Cidr range;
  const char* what;
  Opens opens;
};

// A new entry needs zero bits past its prefix, because Contains does not mask the base.
const std::vector<Refused>& RefusedRanges() {
  static const std::vector<Refused> kRanges = {
      {V4(127, 0, 0, 0, 8), "loopback", Opens::kAllowOnly},
      {V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128), "loopback", Opens::kAllowOnly},
      {V4(10, 0, 0, 0, 8), "private", Opens::kAllowOrPrivate},
      {V4(172, 16, 0, 0, 12), "private", Opens::kAllowOrPrivate},
      {V4(192, 168, 0, 0, 16), "private", Opens::kAllowOrPrivate},
      {V6({0xfc}, 7), "private", Opens::kAllowOrPrivate},
      {V4(100, 64, 0, 0, 10), "shared", Opens::kAllowOrPrivate},
      {V4(169, 254, 0, 0, 16), "link-local", Opens::kAllowOnly},
      {V6({0xfe, 0x80}, 10), "link-local", Opens::kAllowOnly},
      {V4(0, 0, 0, 0, 8), "unspecified", Opens::kAllowOnly},
      {V6({}, 128), "unspecified", Opens::kAllowOnly},
      {V4(224, 0, 0, 0, 4), "multicast", Opens::kAllowOnly},
      {V6({0xff}, 8), "multicast", Opens::kAllowOnly},
      {V4(192, 0, 0, 0, 24), "reserved", Opens::kAllowOnly},
      {V4(198, 18, 0, 0, 15), "reserved", Opens::kAllowOnly},
  };
  return kRanges;
}

bool Admitted(const AddressPolicy& p, const Addr& a) {
  for (const Cidr& c : p.allow) {
    if (c.Contains(a)) return true;
  }
  return false;
}

}  // namespace

bool Cidr::Contains(const Addr& addr) const {
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(addr.data(), base.data(), static_cast<size_t>(full)) != 0) return false;
  // Also keeps a 128-bit prefix from reading a seventeenth byte. With 0 bits everything matches,
  // so ::/0 covers IPv4 too.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr[static_cast<size_t>(full)] & mask) == base[static_cast<size_t>(full)];
}

std::string Cidr::Text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (IsMapped(base) && bits >= 96) {
    inet_ntop(AF_INET, base.data() + 12, buf, sizeof buf);
    return fmt::format("{}/{}", buf, bits - 96);
  }
  inet_ntop(AF_INET6, base.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, bits);
}

Result<Cidr> ParseCidr(std::string_view text) {
  std::string_view t = strings::Trim(text);
  std::string_view addr = t, prefix;
  if (size_t slash = t.find('/'); slash != std::string_view::npos) {
    addr = t.substr(0, slash);
    prefix = t.substr(slash + 1);
  }
  Cidr c;
  bool v4 = false;
  if (!ParseAddr(addr, c.base, v4)) return Errorf(ErrorKind::kInvalidInput, "invalid CIDR {}: not an IP address", Quote(t));
  int max = v4 ? 32 : 128, bits = max;
  if (!prefix.empty() || t.find('/') != std::string_view::npos) {
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    if (prefix.empty() || ec != std::errc() || end != prefix.data() + prefix.size() || bits < 0 || bits > max) {
      return Errorf(ErrorKind::kInvalidInput, "invalid CIDR {}: prefix length must be 0 to {}", Quote(t), max);
    }
  }
  c.bits = v4 ? 96 + bits : bits;
  for (int i = c.bits; i < 128; ++i) c.base[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  return c;
}

Result<std::vector<Cidr>> ParseCidrList(std::string_view comma_separated) {
  std::vector<Cidr> out;
  std::string_view rest = comma_separated;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = strings::Trim(rest.substr(0, comma));
    if (!item.empty()) {
      auto c = ParseCidr(item);
      // One bad item fails the whole list, so no partial list is returned.
      if (!c.ok()) return c.error();
      out.push_back(*c);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

Error CheckAddress(const AddressPolicy& policy, std::string_view ip) {
  Addr a{};
  bool v4 = false;
  if (!ParseAddr(ip, a, v4)) return Errorf(ErrorKind::kInvalidInput, "{} is not an IP address", Quote(ip));
  const Addr inner = Embedded(a);
  if (Admitted(policy, a) || Admitted(policy, inner)) return Error();
  // The address's own range first: :: and ::1 lie in ::/96 but are no IPv4.
  auto refused = [](const Addr& x) -> const Refused* {
    for (const Refused& r : RefusedRanges()) {
      if (r.range.Contains(x)) return &r;
    }
    return nullptr;
  };
  const Refused* r = refused(a);
  if (!r && inner != a) r = refused(inner);
  if (!r || (r->opens == Opens::kAllowOrPrivate && policy.allow_private)) return Error();
  return Errorf(ErrorKind::kForbidden, "{} is a {} address, not admitted by --outbound-allow-cidrs", ip, r->what);
}

AddressGuard MakeAddressGuard(AddressPolicy policy) {
  // The guard owns its policy, so it can outlive the caller's. The first argument is ignored: only
  // the address counts.
  return [policy = std::move(policy)](std::string_view, std::string_view ip) { return CheckAddress(policy, ip); };
}

}  // namespace nq::net
