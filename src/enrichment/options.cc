/*
 * Builds the enrichment service's options from the serve options and an address policy. Each test
 * hook that is empty or fails its check leaves the default of ServiceOptions in place.
 */
#include "enrichment/options.h"

#include <cstdlib>

namespace nq::enrichment {

ServiceOptions OptionsFor(const ServeOptions& o, const net::AddressPolicy& policy) {
  ServiceOptions s;
  s.sources.policy = policy;
  // Replaces the flag copied with the policy: outside local and dev it ends false even if the
  // policy had it true.
  s.sources.policy.allow_private = o.deployment == "local" || o.environment == "dev";
  const TestHooks& h = o.test_hooks;
  const std::pair<const char*, const std::string*> urls[] = {
      {"ip-api", &h.enrich_ip_api_url},       {"triage", &h.enrich_triage_url},
      {"virustotal", &h.enrich_virustotal_url}, {"abuseipdb", &h.enrich_abuseipdb_url},
      {"shodan", &h.enrich_shodan_url},       {"greynoise", &h.enrich_greynoise_url},
      {"urlscan", &h.enrich_urlscan_url},     {"censys", &h.enrich_censys_url},
      {"nvd", &h.enrich_nvd_url},             {"whois", &h.enrich_whois_url},
      {"passivedns", &h.enrich_passivedns_url}, {"mitre-attack", &h.enrich_mitre_attack_url},
  };
  for (const auto& [name, url] : urls) {
    if (!url->empty()) s.sources.service_urls[name] = *url;
  }
  if (!h.enrich_spacing_scale.empty()) {
    char* end = nullptr;
    double f = std::strtod(h.enrich_spacing_scale.c_str(), &end);
    // The whole text must parse: "0.5" is taken, "0.5x" is ignored. Zero is allowed here.
    if (end && *end == '\0' && f >= 0) s.spacing_scale = f;
  }
  if (!h.enrich_reenrich_every_ms.empty()) {
    char* end = nullptr;
    long long ms = std::strtoll(h.enrich_reenrich_every_ms.c_str(), &end, 10);
    // Zero is refused here, unlike the spacing factor, so the interval stays positive.
    if (end && *end == '\0' && ms > 0) s.reenrich_every = std::chrono::milliseconds(ms);
  }
  return s;
}

}  // namespace nq::enrichment
