// Writes every kind of STIX object that the graph hands out, for the schema
// check of validate_stix.py: indicators of every indicator type, TLP level and
// confidence, detection indicators of every pattern type, the four TLP marking
// definitions, a TAXII envelope of them and a bundle of them. One JSON
// document on standard output: {"objects": [...], "envelope": {...},
// "bundle": {...}}.
#include "graph/stix/stix.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using nq::Time;
using nq::Uuid;
using namespace nq::stix;

// Each node gets its own id, so that every indicator has its own STIX id.
Uuid NodeId(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "6f1c2d3e-4b5a-4c6d-8e9f-%012x", n);
  return Uuid::MustParse(text);
}

std::vector<Object> AllObjects() {
  const Time created = Time::FromCivil(2024, 3, 5, 10, 20, 30, 123456789);
  const Time modified = Time::FromCivil(2024, 3, 6, 8, 0, 0);
  const Time zoned = Time::FromCivil(2024, 12, 31, 23, 59, 59, 999999999).In(-5 * 3600);
  const std::vector<std::string> tlps = {"white", "green", "amber", "red", " Amber ", "clear", ""};
  const std::vector<int64_t> confidences = {0, -3, 1, 55, 100, 250};
  struct Ioc {
    std::string type;
    std::string value;
  };
  const std::vector<Ioc> iocs = {
      {"ip", "10.0.0.1"},
      {"ipv4", "192.0.2.7"},
      {"IPv4-Addr", "198.51.100.0/24"},
      {"ipv6", "2001:db8::1"},
      {"ipv6-addr", "fe80::1%eth0"},
      {"domain", "example.org"},
      {"hostname", "mail.example.org"},
      {"domain-name", "bücher.example"},
      {"url", "http://example.org/a?b=c&d='e'"},
      {"uri", R"(https://example.org/path\with\backslashes)"},
      {"email", "it's@example.org"},
      {"email-addr", "a@example.org"},
      {"md5", "d41d8cd98f00b204e9800998ecf8427e"},
      {"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {" SHA-1 ", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"SHA-256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha512", std::string(128, 'a')},
      {"sha-512", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
                  "63b931bd47417a81a538327af927da3e"},
  };
  std::vector<Object> out;
  int n = 0;
  for (size_t i = 0; i < iocs.size(); ++i) {
    IOCInput in{NodeId(++n), i % 2 ? "nbi" : "hbi", iocs[i].value, iocs[i].type, tlps[i % tlps.size()],
                confidences[i % confidences.size()], i % 3 ? created : zoned, i % 3 ? modified : zoned};
    if (auto o = IndicatorFromIOC(in)) out.push_back(*o);
  }
  const std::vector<std::string> pattern_types = {"", "YARA ", "sigma", "snort", "suricata", "pcre", "Custom-Engine"};
  const std::vector<std::string> rules = {
      "[file:name = 'x.exe']",
      "rule demo { strings: $a = \"abc\" condition: $a }",
      "title: demo\nlogsource:\n  product: windows\ndetection:\n  sel:\n    EventID: 1\n  condition: sel\n",
      "alert tcp any any -> any 80 (msg:\"demo\"; sid:1;)",
      "alert http any any -> any any (msg:\"demo\"; content:\"x\"; sid:2;)",
      "^evil[0-9]+$",
      "",
  };
  for (size_t i = 0; i < pattern_types.size(); ++i) {
    DetectionInput in{NodeId(++n), i == 0 ? "" : "detection " + std::to_string(i), pattern_types[i], rules[i],
                      tlps[i % tlps.size()], confidences[i % confidences.size()], created, modified};
    out.push_back(IndicatorFromDetection(in));
  }
  for (const char* level : {"white", "green", "amber", "red"}) out.push_back(*TLPMarkingObject(level));
  return out;
}

}  // namespace

int main() {
  std::vector<Object> objects = AllObjects();
  Envelope envelope;
  envelope.objects = objects;
  nlohmann::ordered_json doc;
  doc["objects"] = objects;
  doc["envelope"] = ToJson(envelope);
  doc["bundle"] = {{"type", "bundle"}, {"id", "bundle--" + Uuid::New().String()}, {"objects", objects}};
  std::puts(doc.dump(2).c_str());
  return 0;
}
