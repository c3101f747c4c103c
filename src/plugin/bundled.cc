#include "plugin/bundled.h"

#include "core/embed.h"

namespace nq::plugin {
const nq::embed::Tree& EnrichmentScripts();  // generated from enrichment/
}

namespace nq::plugin::bundled {
namespace {

struct Entry {
  const char* name;
  const char* description;
  const char* doc_slug;
  std::vector<std::string> supports;
  bool needs_secret, needs_endpoint, can_submit;
  const char* service_url;
};

const std::vector<Entry>& Table() {
  static const std::vector<Entry> kTable = {
      {"ip-api", "Free IP geolocation (country, city, ISP, ASN) — no API key. Lua tier.", "bundled-ip-api", {"ip"},
       false, false, false, "http://ip-api.com"},
      {"cape",
       "CAPE malware sandbox — pull a detonation verdict (malscore/family/signatures) by file hash, or push a sample "
       "to detonate. Self-hosted: set your CAPE URL. Lua tier.",
       "", {"hash"}, true, true, true, ""},
      {"triage",
       "Hatching Triage malware sandbox — pull an analysis score, family, tags and extracted C2 for any indicator, or "
       "push a sample to detonate. Lua tier.",
       "", {"ip", "domain", "url", "hash"}, true, false, true, "https://tria.ge"},
      {"virustotal", "VirusTotal — detection ratio + reputation for IPs, domains, URLs, hashes. Lua tier.", "",
       {"ip", "domain", "url", "hash"}, true, false, false, "https://www.virustotal.com"},
      {"abuseipdb", "AbuseIPDB — abuse confidence score, reports, ISP for an IP. Lua tier.", "", {"ip"}, true, false,
       false, "https://api.abuseipdb.com"},
      {"shodan", "Shodan — open ports, services, vulns, geo/ASN for an IP. Lua tier.", "", {"ip"}, true, false, false,
       "https://api.shodan.io"},
      {"greynoise", "GreyNoise — benign/malicious classification + tags for an IP. Lua tier.", "", {"ip"}, true, false,
       false, "https://api.greynoise.io"},
      {"urlscan", "urlscan.io — last-scan verdict and screenshot for a URL or domain. Lua tier.", "",
       {"url", "domain"}, true, false, false, "https://urlscan.io"},
      {"censys",
       "Censys Platform — services + geo/ASN for an IP, TLS certificate detail for a domain (Personal Access Token). "
       "Lua tier.",
       "", {"ip", "domain"}, true, false, false, "https://api.platform.censys.io"},
      {"nvd", "NIST NVD — CVSS score/severity, CWE, dates, and description for a CVE id. No API key. Lua tier.", "",
       {"cve"}, false, false, false, "https://services.nvd.nist.gov"},
      {"whois",
       "WHOIS/RDAP — registrar, registration + expiry dates, status, nameservers for a domain or IP. No API key. Lua "
       "tier.",
       "", {"domain", "ip"}, false, false, false, "https://rdap.org"},
      {"passivedns",
       "Mnemonic Passive DNS — historical resolutions for a domain (forward) or IP (reverse). No API key. Lua tier.",
       "", {"domain", "ip"}, false, false, false, "https://api.mnemonic.no"},
      {"mitre-attack",
       "MITRE ATT&CK — technique name, tactics, and link for a technique id (T1059 / T1059.001). No API key. Lua "
       "tier.",
       "", {"technique"}, false, false, false, "https://attack.mitre.org"},
  };
  return kTable;
}

}  // namespace

std::vector<Plugin> Enrichment() {
  std::vector<Plugin> out;
  for (const Entry& e : Table()) {
    auto src = EnrichmentScripts().ReadFile("enrichment/" + std::string(e.name) + ".lua");
    if (!src) continue;
    out.push_back(Plugin{e.name, "enrichment", "lua", e.description, e.doc_slug, e.supports, e.needs_secret,
                         e.needs_endpoint, e.can_submit, std::string(*src), e.service_url});
  }
  return out;
}

const std::vector<std::string>& Names() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> n;
    for (const Entry& e : Table()) n.emplace_back(e.name);
    return n;
  }();
  return kNames;
}

std::string WithServiceURL(const Plugin& p, const std::string& url) {
  std::string s = p.source;
  if (url.empty() || p.service_url.empty()) return s;
  const std::string from = "\"" + p.service_url + "\"", to = "\"" + url + "\"";
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string ServiceKey(const std::string& name) {
  std::string k;
  for (char ch : name) k += ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return k;
}

}  // namespace nq::plugin::bundled
