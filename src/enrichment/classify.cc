/*
 * Turns a node's JSON properties into a kind and a value to look up. Explicit hints, hash_type and
 * then indicator_type, are tried first; without a usable one the shape of the text decides. The
 * first match returns, so the order of the checks is part of the result.
 */
#include "enrichment/classify.h"

#include "core/strings.h"

#include <arpa/inet.h>
#include <re2/re2.h>

namespace nq::enrichment {
namespace {

// A missing key, a non-string value and blank text all come back as "", so callers test only for
// empty.
std::string TrimmedText(const nlohmann::json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return "";
  return std::string(strings::Trim(it->get_ref<const std::string&>()));
}

bool IsIP(const std::string& v) {
  unsigned char buf[16];
  return inet_pton(AF_INET, v.c_str(), buf) == 1 || inet_pton(AF_INET6, v.c_str(), buf) == 1;
}

bool IsHexHash(const std::string& v) {
  if (v.size() != 32 && v.size() != 40 && v.size() != 64) return false;
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::pair<IOCKind, std::string> ClassifyIOC(const nlohmann::json& p) {
  if (!p.is_object()) return {"", ""};
  const std::string value = TrimmedText(p, "value");
  if (p.contains("hash_type") && !value.empty()) return {"hash", value};
  // A type not named here falls through to the shape checks.
  if (auto it = p.find("indicator_type"); it != p.end() && it->is_string() && !value.empty()) {
    const std::string t = strings::Lower(it->get_ref<const std::string&>());
    if (t == "ip" || t == "ipv4" || t == "ipv6") return {"ip", value};
    if (t == "md5" || t == "sha1" || t == "sha256" || t == "hash" || t == "file") return {"hash", value};
    if (t == "url") return {"url", value};
    if (t == "domain" || t == "hostname" || t == "fqdn") return {"domain", value};
  }
  static const RE2 kCVE("(?i)^CVE-\\d{4}-\\d{4,}$");
  // The name stands in only when value is empty; a name of "cve-2021-0001" then gives
  // CVE-2021-0001.
  const std::string cve = value.empty() ? TrimmedText(p, "name") : value;
  if (!cve.empty() && RE2::FullMatch(cve, kCVE)) return {"cve", strings::Upper(cve)};
  static const RE2 kTechnique("^T\\d{4}(\\.\\d{3})?$");
  const std::string tech = value.empty() ? TrimmedText(p, "external_id") : value;
  if (!tech.empty() && RE2::FullMatch(tech, kTechnique)) return {"technique", strings::Upper(tech)};
  if (!value.empty()) {
    if (value.find("://") != std::string::npos) return {"url", value};
    if (IsIP(value)) return {"ip", value};
    if (IsHexHash(value)) return {"hash", value};
    if (value.find('.') != std::string::npos && value.find_first_of(" /") == std::string::npos) return {"domain", value};
  }
  return {"", ""};
}

}  // namespace nq::enrichment
