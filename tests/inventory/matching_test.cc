// Version order, ranges, CPE parsing and the match of one product with a
// record's criteria, and the inventory keys.
#include "inventory/inventory.h"
#include "vulns/match.h"

#include <gtest/gtest.h>

namespace nq::vulnmatch {
namespace {

// CompareVersions gives exactly -1, 0 or 1, and each pair is also checked the other way round, so
// the order must be antisymmetric.
TEST(Versions, Order) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // Versions split at separators and between letters and digits, so "5.0-RC1" equals "5.0.rc.1".
  // Numbers compare by value, which makes 049 equal 49. A missing part ranks above text but below
  // a number: "1.0" is above "1.0-beta" yet below "1.0.0". A leading "V" is not stripped and
  // counts as text, so "V2" is below "2".
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1},  {"1.0", "1.0.0", -1},   {"1.0", "1.0.1", -1},     {"1.0", "1.0-beta", 1},
      {"1.0", "1.0-rc1", 1},   {"1.1.1k", "1.1.1l", -1}, {"1.0a", "1.0.1", -1},  {"V2", "2", -1},
      {"2.4.49", "2.4.049", 0}, {"5.0-RC1", "5.0.rc.1", 0}, {"", "", 0},           {"1_2~3", "1.2.3", 0},
      {"99999999999999999999", "1", -1},  // too long for a number: text, below any number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// The four bounds are start including, start excluding, end including and end excluding. An empty
// bound is open, and those given must all hold. An empty version is in no range, even when all
// bounds are open.
TEST(Versions, Ranges) {
  struct Case {
    const char *v, *si, *se, *ei, *ee;
    bool want;
  };
  const Case cases[] = {
      {"", "", "", "", "", false},
      {"2.4.49", "", "", "", "", true},
      {"2.4.49", "", "", "", "2.4.51", true},
      {"2.4.49", "", "", "", "2.4.49", false},
      {"2.4.49", "2.4.49", "", "", "", true},
      {"2.4.49", "", "2.4.49", "", "", false},
      {"2.4.49", "", "", "2.4.49", "", true},
      {"2.4.50", "2.4.0", "", "2.4.49", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionInRange(c.v, c.si, c.se, c.ei, c.ee), c.want) << c.v;
  }
}

// Surrounding space is trimmed and the fields are lowered. A text may stop after the version, so
// six fields are enough and five are refused. The older "cpe:/" form is not read by this parser.
TEST(CPE, ParseFormattedStringOnly) {
  auto [c, ok] = ParseCPE23("  CPE:2.3:A:Apache:HTTP_Server:2.4.49:*:*:*:*:*:*:* ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(c.part, "a");
  EXPECT_EQ(c.vendor, "apache");
  EXPECT_EQ(c.product, "http_server");
  EXPECT_EQ(c.version, "2.4.49");
  EXPECT_TRUE(ParseCPE23("cpe:2.3:a:x:y:1").second);
  EXPECT_FALSE(ParseCPE23("cpe:2.3:a:x:y").second);
  EXPECT_FALSE(ParseCPE23("cpe:/a:apache:http_server:2.4.49").second);
}

// An empty end_excl leaves the range open, so a criterion built from its text alone is limited
// only by the version inside that text.
vulnfeed::CPEMatch Crit(std::string c, std::string end_excl = "", bool vulnerable = true) {
  vulnfeed::CPEMatch m;
  m.Criteria = std::move(c);
  m.Vulnerable = vulnerable;
  m.VersionEndExcluding = std::move(end_excl);
  return m;
}

TEST(Match, BasesAndConfidences) {
  auto product = [](std::string name, std::string vendor, std::string version, std::string cpe) {
    Product p;
    p.Name = std::move(name);
    p.Vendor = std::move(vendor);
    p.Version = std::move(version);
    p.CPE = std::move(cpe);
    return p;
  };
  // The name "Apache httpd" differs from the criteria's "http_server", so matches of this product
  // must come from its CPE.
  const Product with_cpe = product("Apache httpd", "Apache", "2.4.49", "cpe:2.3:a:apache:http_server:2.4.49:*:*:*:*:*:*:*");
  const Product no_cpe = product("http_server", "Apache", "2.4.49", "");
  const Product no_vendor = product("http_server", "", "2.4.49", "");
  const Product chrome = product("Google Chrome", "Google", "120", "");
  const auto exact = Crit("cpe:2.3:a:apache:http_server:2.4.49:*:*:*:*:*:*:*");
  // The wildcard version leaves the decision to the end bound: 2.4.49 is below 2.4.51 and
  // therefore inside.
  const auto range = Crit("cpe:2.3:a:apache:http_server:*:*:*:*:*:*:*:*", "2.4.51");
  const auto any = Crit("cpe:2.3:a:apache:http_server:*:*:*:*:*:*:*:*");
  const auto any_vendor = Crit("cpe:2.3:a:*:http_server:2.4.49:*:*:*:*:*:*:*");
  struct Case {
    const char* what;
    Product p;
    std::vector<vulnfeed::CPEMatch> crits;
    bool found;
    const char *basis, *confidence;
  };
  // The basis tells how the version was met, the confidence also whether the product had a CPE. An
  // exact criterion gives "cpe-exact" and high with a CPE, but "name-version" and low by name
  // alone. A wildcard without bounds gives "cpe-product" either way, moderate with a CPE and low
  // without. In "exact beats product" the weaker criterion comes first, so the stronger basis wins
  // regardless of order.
  const Case cases[] = {
      {"exact with CPE", with_cpe, {exact}, true, "cpe-exact", "high"},
      {"range with CPE", with_cpe, {range}, true, "cpe-range", "high"},
      {"any version with CPE", with_cpe, {any}, true, "cpe-product", "moderate"},
      {"exact by name", no_cpe, {exact}, true, "name-version", "low"},
      {"any version by name", no_cpe, {any}, true, "cpe-product", "low"},
      {"vendor open", no_cpe, {any_vendor}, true, "name-version", "low"},
      {"no vendor on the product", no_vendor, {exact}, true, "name-version", "low"},
      {"exact beats product", with_cpe, {any, exact}, true, "cpe-exact", "high"},
      {"out of range", with_cpe, {Crit("cpe:2.3:a:apache:http_server:*:*:*:*:*:*:*:*", "2.4.49")}, false, "", ""},
      {"not vulnerable", with_cpe, {Crit(exact.Criteria, "", false)}, false, "", ""},
      {"other vendor", with_cpe, {Crit("cpe:2.3:a:nginx:http_server:2.4.49:*:*:*:*:*:*:*")}, false, "", ""},
      {"display name is not the product", chrome, {Crit("cpe:2.3:a:google:chrome:120:*:*:*:*:*:*:*")}, false, "", ""},
  };
  for (const Case& c : cases) {
    Record r;
    r.CVEID = "CVE-2021-41773";
    r.CPEMatches = c.crits;
    auto [m, found] = MatchProduct(c.p, r);
    EXPECT_EQ(found, c.found) << c.what;
    // Where no match is expected, the basis and confidence in the table are only placeholders.
    if (!found) continue;
    EXPECT_EQ(m.Basis, c.basis) << c.what;
    EXPECT_EQ(m.Confidence, c.confidence) << c.what;
    EXPECT_EQ(m.CVEID, "CVE-2021-41773");
  }
  // Of two range matches the first criterion's stays.
  Record two;
  two.CPEMatches = {Crit("cpe:2.3:a:apache:http_server:*:*:*:*:*:*:*:*", "2.4.50"),
                    Crit("cpe:2.3:a:apache:http_server:*:*:*:*:*:*:*:*", "2.4.51")};
  EXPECT_EQ(MatchProduct(with_cpe, two).first.Criteria, two.CPEMatches[0].Criteria);
}

// Keys are trimmed and lowered so that the same system or product reported in different spellings
// meets under one key.
TEST(InventoryKeys, SystemAndProduct) {
  auto sys = [](std::string host, std::string domain) {
    inventory::Asset a;
    a.Hostname = std::move(host);
    a.Domain = std::move(domain);
    return inventory::SystemKey(a);
  };
  auto prod = [](std::string name, std::string vendor, std::string version, std::string cpe) {
    Product p;
    p.Name = std::move(name);
    p.Vendor = std::move(vendor);
    p.Version = std::move(version);
    p.CPE = std::move(cpe);
    return inventory::ProductKey(p);
  };
  EXPECT_EQ(sys(" WEB01 ", " Corp.EXAMPLE "), "web01.corp.example");
  EXPECT_EQ(sys("web01", ""), "web01");
  // A CPE decides the key alone; the differing name, vendor and version are ignored.
  EXPECT_EQ(prod("OpenSSH", "x", "9", " CPE:2.3:A:openbsd:openssh:8.0 "), "cpe:cpe:2.3:a:openbsd:openssh:8.0");
  // Empty vendor and version keep their separators, so a field cannot slide into the place of
  // another.
  EXPECT_EQ(prod(" Bash ", "", "", ""), "nvp||bash|");
  EXPECT_EQ(prod("Bash", "GNU ", " 5.1", ""), "nvp|gnu|bash|5.1");
  // Trimming comes before the comparison: " b" and "b " become one entry, and blank texts
  // disappear.
  EXPECT_EQ(inventory::DedupeSorted({" b", "a", "", "b ", "  "}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace nq::vulnmatch
