/*
 * Checks an indicator's value against the rules of its type and fills in absent observation times.
 * ValidateIOCValue first requires a non-empty text value, then passes "hbi" to CheckHash and "nbi"
 * to CheckNetwork, which each read a second property to choose the rule. An empty Error means
 * accepted. CheckHash alone changes the properties.
 */
#include "feeds/validate.h"

#include "core/strings.h"
#include "core/time.h"
#include "core/unicode_space.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <string_view>

namespace nq::feeds {
namespace {

Error Invalid(std::string msg) { return NewError(ErrorKind::kInvalidInput, std::move(msg)); }

// Each hex digit holds 4 bits, so sha256 needs 256 / 4 = 64. Names match in lower case only, and 0
// marks an unknown one.
int HashDigits(std::string_view type) {
  if (type == "md5") return 32;
  if (type == "sha1") return 40;
  if (type == "sha256") return 64;
  if (type == "sha512") return 128;
  return 0;
}

// Upper case is refused here, so CheckHash lowers the text first.
bool IsLowerHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The ranges are spelled out so that the answer depends neither on the locale nor on the sign of
// char.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Two labels or more; every label but the last of letters, digits and inner
// hyphens; the last of two or more letters; no trailing dot.
bool IsDomain(std::string_view s) {
  size_t last_dot = s.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  std::string_view tld = s.substr(last_dot + 1);
  // Also refuses a trailing dot, which leaves an empty last label.
  if (tld.size() < 2) return false;
  for (char c : tld) {
    if (!IsAlpha(c)) return false;
  }
  // For "x.a-b.org" the rest is "x.a-b", checked as "x" and then "a-b". An empty label, as in
  // "x..org", or a hyphen at either end of a label is refused.
  std::string_view rest = s.substr(0, last_dot);
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

// Dotted IPv4 without leading zeros, or an IPv6 text form; 4 or 6, else 0.
int IPFamily(std::string_view s) {
  // 45 characters is the longest IPv6 text, one that ends in a dotted IPv4 part.
  if (s.empty() || s.size() > 45) return 0;
  // inet_pton needs a terminated string, and the view may be the front of a longer text, as in
  // IsPrefix.
  std::string text(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    // inet_pton refuses fields above 255; leading zeros are refused here.
    size_t start = 0;
    while (start < s.size()) {
      size_t dot = s.find('.', start);
      std::string_view f = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (f.size() > 1 && f[0] == '0') return 0;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return 4;
  }
  // An address with a zone after a percent sign is refused.
  if (s.find('%') == std::string_view::npos && inet_pton(AF_INET6, text.c_str(), buf) == 1) return 6;
  return 0;
}

bool IsPrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  int family = IPFamily(s.substr(0, slash));
  if (family == 0) return false;
  std::string_view bits = s.substr(slash + 1);
  // At most three digits keep `n` below 1000, so it cannot overflow. "/0" is accepted and "/08" is
  // not.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= (family == 4 ? 32 : 128);
}

Error CheckHash(nlohmann::json& props, const std::string& value) {
  auto ht = props.find("hash_type");
  if (ht == props.end() || !ht->is_string() || ht->get_ref<const std::string&>().empty()) {
    return Invalid("hbi missing hash_type");
  }
  const std::string& type = ht->get_ref<const std::string&>();
  const int digits = HashDigits(type);
  if (digits == 0) return Invalid(fmt::format("unknown hash_type {}", Quote(type)));
  std::string norm = strings::Lower(TrimSpace(value));
  // The length is taken after trimming, so an md5 value of 32 digits and a line break passes.
  if (norm.size() != static_cast<size_t>(digits)) {
    return Invalid(fmt::format("{} hash must be {} hex characters, got {}", type, digits, norm.size()));
  }
  if (!IsLowerHex(norm)) return Invalid(fmt::format("{} hash contains non-hex characters", type));
  // Written only after the last test, which is what leaves a refused object as it was.
  props["value"] = std::move(norm);
  return Error();
}

// The value is tested as it stands, without trimming or lowering, so a space before an IP address
// makes it invalid. The URL and email rules only look for their marks and do not parse the text.
Error CheckNetwork(const nlohmann::json& props, const std::string& v) {
  auto it = props.find("indicator_type");
  if (it == props.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return Invalid("nbi missing indicator_type");
  }
  const std::string& kind = it->get_ref<const std::string&>();
  if (kind == "ip") return IPFamily(v) ? Error() : Invalid(fmt::format("invalid IP address: {}", Quote(v)));
  if (kind == "url") {
    return v.find("://") != std::string::npos ? Error() : Invalid(fmt::format("URL missing scheme: {}", Quote(v)));
  }
  if (kind == "cidr") return IsPrefix(v) ? Error() : Invalid(fmt::format("invalid CIDR: {}", Quote(v)));
  if (kind == "email") {
    return v.find('@') != std::string::npos && v.find('.') != std::string::npos
               ? Error()
               : Invalid(fmt::format("invalid email: {}", Quote(v)));
  }
  if (kind == "domain") {
    // 253 characters is the longest domain name in text form.
    if (v.size() > 253) return Invalid(fmt::format("domain too long: {} characters", v.size()));
    return IsDomain(v) ? Error() : Invalid(fmt::format("invalid domain: {}", Quote(v)));
  }
  return Invalid(fmt::format("unknown indicator_type {}", Quote(kind)));
}

}  // namespace

Error ValidateIOCValue(const std::string& type, nlohmann::json& props) {
  if (!props.is_object()) return Invalid("missing or empty value");
  auto it = props.find("value");
  if (it == props.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return Invalid("missing or empty value");
  }
  const std::string value = it->get<std::string>();
  if (type == "hbi") return CheckHash(props, value);
  if (type == "nbi") return CheckNetwork(props, value);
  return Error();
}

void StampTimestamps(nlohmann::json& props) {
  if (!props.is_object()) return;
  // One reading serves both keys, so when both are absent they get the same time.
  const std::string now = Time::FromUnix(Time::Now().Unix()).UTC().RFC3339();
  if (!props.contains("first_observed")) props["first_observed"] = now;
  if (!props.contains("last_observed")) props["last_observed"] = now;
}

}  // namespace nq::feeds
