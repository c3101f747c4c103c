// The Nessus report reader: host names, addresses, times, CPE products,
// enumerated software and CVEs, and documents it refuses (also for their
// size: a kept text past its cap, nesting past its depth).
#include "inventory/nessus.h"

#include <gtest/gtest.h>

namespace nq::nessus {
namespace {

// ProductFromCPE returns the product and whether the text was usable; the product's fields are
// compared only when it was.
TEST(NessusCPE, BindingsPartsAndUnusableTexts) {
  struct Case {
    const char* cpe;
    bool ok;
    const char *name, *vendor, *version, *type, *stored;
  };
  // Both bindings of one CPE are stored in the same padded 2.3 form, so later steps can recognise
  // them as one product. A version that is absent or "-" leaves the stored CPE empty. The part
  // gives the type (a application, o os, h firmware), and an unknown part is accepted with an
  // empty type. Escapes are removed from name, vendor and version but kept in the stored text. A
  // wildcard product, too few fields or an upper-case prefix is refused.
  const Case cases[] = {
      {"cpe:/a:openbsd:openssh:8.0", true, "openssh", "openbsd", "8.0", "application",
       "cpe:2.3:a:openbsd:openssh:8.0:*:*:*:*:*:*:*"},
      {"cpe:2.3:a:openbsd:openssh:8.0:*:*:*:*:*:*:*", true, "openssh", "openbsd", "8.0", "application",
       "cpe:2.3:a:openbsd:openssh:8.0:*:*:*:*:*:*:*"},
      {"  cpe:2.3:h:cisco:asa_5505:-:*:*:*:*:*:*:*", true, "asa_5505", "cisco", "", "firmware", ""},
      {"cpe:/o:microsoft:windows_10", true, "windows_10", "microsoft", "", "os", ""},
      {"cpe:2.3:ab:x:y:1", true, "y", "x", "1", "", "cpe:2.3:ab:x:y:1:*:*:*:*:*:*:*"},
      {"cpe:2.3:a:vendor\\.co:prod\\_x:1\\.2:*", true, "prod_x", "vendor.co", "1.2", "application",
       "cpe:2.3:a:vendor\\.co:prod\\_x:1\\.2:*:*:*:*:*:*:*"},
      {"cpe:2.3:a:x:y", false, "", "", "", "", ""},
      {"cpe:/a:x", false, "", "", "", "", ""},
      {"cpe:2.3:a:x:*:1:*", false, "", "", "", "", ""},
      {"CPE:/a:x:y:1", false, "", "", "", "", ""},
      {"openssh 8.0", false, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto [p, ok] = ProductFromCPE(c.cpe);
    EXPECT_EQ(ok, c.ok) << c.cpe;
    if (!ok) continue;
    EXPECT_EQ(p.Name, c.name) << c.cpe;
    EXPECT_EQ(p.Vendor, c.vendor) << c.cpe;
    EXPECT_EQ(p.Version, c.version) << c.cpe;
    EXPECT_EQ(p.ProductType, c.type) << c.cpe;
    EXPECT_EQ(p.CPE, c.stored) << c.cpe;
  }
}

TEST(NessusHost, NameAndDomainByPreference) {
  using Props = std::map<std::string, std::string>;
  struct Case {
    Props props;
    std::string fallback, host, domain;
  };
  const Case cases[] = {
      {{{"host-fqdn", "WEB01.Corp.Example"}, {"netbios-name", "X"}}, "10.0.0.1", "WEB01", "Corp.Example"},
      {{{"host-fqdn", "plainhost"}}, "", "plainhost", ""},
      {{{"host-fqdn", ".leading"}}, "", ".leading", ""},
      {{{"netbios-name", "FILESRV"}, {"nb-domain", "CORP"}}, "", "filesrv", "corp"},
      {{{"netbios-name", "FILESRV"}}, "", "filesrv", ""},
      {{}, "10.0.0.9", "10.0.0.9", ""},
  };
  for (const Case& c : cases) {
    auto [h, d] = SplitHost(c.props, c.fallback);
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(d, c.domain);
  }
}

// 1704164645 is 2 January 2024, 03:04:05 UTC, so the date texts are read as UTC and the unknown
// zone "XYZ" shifts nothing.
TEST(NessusTime, TimestampFirstThenTheTwoLayouts) {
  struct Case {
    const char *ts, *date;
    int64_t unix_s;  // 0: the zero time
  };
  // The timestamp is read leniently: leading space, a plus sign and trailing letters are accepted.
  // Zero or a text without a number hands over to the date. The date is strict: a one-digit hour,
  // an ISO layout or 30 February gives the zero time. The day may be padded with a space.
  const Case cases[] = {
      {"1704164645", "", 1704164645},
      {" +1704164645xyz", "", 1704164645},
      {"0", "Tue Jan  2 03:04:05 2024", 1704164645},
      {"abc", "Tue Jan 2 03:04:05 2024", 1704164645},
      {"", "Jan 2, 2024 03:04:05 XYZ", 1704164645},
      {"", "Tue Jan 2 3:04:05 2024", 0},
      {"", "2024-01-02 03:04:05", 0},
      {"", "Tue Feb 30 03:04:05 2024", 0},
      {"-5", "", 0},
  };
  for (const Case& c : cases) {
    Time t = ParseNessusTime(c.ts, c.date);
    if (c.unix_s == 0) {
      EXPECT_TRUE(t.IsZero()) << c.ts << " / " << c.date;
    } else {
      EXPECT_EQ(t.Unix(), c.unix_s) << c.ts << " / " << c.date;
    }
  }
}

TEST(NessusSoftware, WindowsAndUnixListings) {
  // The plug-in number selects the line format. In the Windows listing a line counts only with a
  // "[version ...]" part, so the heading and the last line give nothing. The name is what stands
  // before that bracket, including a version of its own, and indentation does not matter.
  auto win = ParseEnumeratedSoftware("20811",
                                     "The following software are installed on the remote host :\n\n"
                                     "  Mozilla Firefox 115.0 (x64 en-US)  [version 115.0]  [installed on 2023/07/01]\n"
                                     "      Deep Indent App [version 1.2]\n"
                                     "No version here\n");
  ASSERT_EQ(win.size(), 2u);
  EXPECT_EQ(win[0].Name, "Mozilla Firefox 115.0 (x64 en-US)");
  EXPECT_EQ(win[0].Version, "115.0");
  EXPECT_EQ(win[0].ProductType, "application");
  EXPECT_EQ(win[1].Name, "Deep Indent App");

  // Package names may contain hyphens themselves. "openssl-libs-1.1.1k-7.el8_6" splits before
  // "1.1.1k", so the release "7.el8_6" stays with the version. Headings and lines without such a
  // split are skipped.
  auto unix = ParseEnumeratedSoftware("22869",
                                      "Here is the list of packages installed on the remote system :\n"
                                      "The following packages are installed:\n"
                                      "  openssl-libs-1.1.1k-7.el8_6\n"
                                      "bash-5.1.8-6.el9\n"
                                      "not a package\n");
  ASSERT_EQ(unix.size(), 2u);
  EXPECT_EQ(unix[0].Name, "openssl-libs");
  EXPECT_EQ(unix[0].Version, "1.1.1k-7.el8_6");
  EXPECT_EQ(unix[1].Name, "bash");
  // The same line that would be a package under 22869 gives nothing under a plug-in that is not an
  // enumeration.
  EXPECT_TRUE(ParseEnumeratedSoftware("10180", "bash-5.1").empty());
  EXPECT_TRUE(ParseEnumeratedSoftware("22869", "  \n ").empty());
}

// The first host has a zero timestamp, so its end time must come from HOST_END, and it repeats a
// CVE in another case and with a trailing space. The second has neither a qualified name nor
// host-ip, which leaves its reverse name and its report name. The text starts right after the
// opening parenthesis because an XML declaration may only stand at the very beginning.
constexpr const char* kReport = R"(<?xml version="1.0" ?>
<NessusClientData_v2>
<Report name="weekly">
<ReportHost name="10.0.0.5"><HostProperties>
<tag name="host-fqdn">DB01.Corp.Example</tag>
<tag name="host-ip">10.0.0.5</tag>
<tag name="host-rdns">db01.corp.example</tag>
<tag name="HOST_END_TIMESTAMP">0</tag>
<tag name="HOST_END">Tue Jan 2 03:04:05 2024</tag>
<tag name="operating-system">Linux Kernel 5.14</tag>
<tag name="cpe-0">cpe:/a:openbsd:openssh:8.0</tag>
<tag name="cpe-1">cpe:2.3:a:openbsd:openssh:8.0:*:*:*:*:*:*:*</tag>
<tag name="cpe-2">cpe:/a:openbsd:openssh</tag>
<tag name="cpe-3">cpe:/a:gnu:bash</tag>
<tag name="cpe">  </tag>
</HostProperties>
<ReportItem pluginID="22869" severity="0"><plugin_output>zlib-1.2.11-40.el9</plugin_output></ReportItem>
<ReportItem pluginID="1" severity="3"><cve>cve-2023-0001</cve><cve>CVE-2023-0002</cve></ReportItem>
<ReportItem pluginID="2" severity="0"><cve>CVE-2023-0001 </cve></ReportItem>
</ReportHost>
<ReportHost name="10.0.0.6"><HostProperties>
<tag name="host-rdns">2001:db8::6</tag>
</HostProperties>
<ReportItem pluginID="22869" severity="0"><plugin_output>zlib-1.2.11-40.el9
zlib-1.2.11-40.el9</plugin_output></ReportItem>
<ReportItem pluginID="20811" severity="0"><plugin_output>  Late App  [version 2]</plugin_output></ReportItem>
</ReportHost>
</Report>
</NessusClientData_v2>)";

TEST(NessusParse, HostsInDocumentOrderWithTheirSoftwareAndCVEs) {
  auto assets = Parse(kReport);
  ASSERT_TRUE(assets.ok()) << assets.error().Message();
  ASSERT_EQ(assets->size(), 2u);
  const auto& a = (*assets)[0];
  EXPECT_EQ(a.Hostname, "DB01");
  EXPECT_EQ(a.Domain, "Corp.Example");
  // The reverse name of this host is a name and not an address, so it adds nothing to the list.
  EXPECT_EQ(a.IPs, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(a.LastSeen.Unix(), 1704164645);
  EXPECT_EQ(a.OS, "Linux Kernel 5.14");
  // The two forms of the openssh CPE are one product; its versionless form is
  // dropped, the versionless bash stays without CPE; CPE products win over
  // the package listing.
  ASSERT_EQ(a.Products.size(), 2u);
  EXPECT_EQ(a.Products[0].Name, "openssh");
  EXPECT_EQ(a.Products[0].CPE, "cpe:2.3:a:openbsd:openssh:8.0:*:*:*:*:*:*:*");
  EXPECT_EQ(a.Products[1].Name, "bash");
  EXPECT_EQ(a.Products[1].CPE, "");
  // The three cve elements that name CVE-2023-0001 or CVE-2023-0002 are trimmed, raised to upper
  // case and merged over the items of the host.
  EXPECT_EQ(a.CVEs, (std::vector<std::string>{"CVE-2023-0001", "CVE-2023-0002"}));

  const auto& b = (*assets)[1];
  // The host name falls back to the name of the ReportHost element, because the reverse name here
  // is an address and goes to the addresses instead.
  EXPECT_EQ(b.Hostname, "10.0.0.6");
  EXPECT_EQ(b.IPs, std::vector<std::string>{"2001:db8::6"});
  EXPECT_TRUE(b.LastSeen.IsZero());
  // The first enumeration plug-in that gave products is the only one used.
  ASSERT_EQ(b.Products.size(), 1u);
  EXPECT_EQ(b.Products[0].Name, "zlib");
}

TEST(NessusParse, RefusedDocumentsAndEntitiesNeverExpanded) {
  // These are a wrong root, elements left open, text that is not XML and no text at all.
  for (const char* bad : {"<Other/>", "<NessusClientData_v2><Report>", "not xml at all", ""}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Searching backwards from position 0 can only match at the start, so this checks the prefix
    // without fixing the rest of the message.
    EXPECT_EQ(r.error().Message().rfind("decoding .nessus export: ", 0), 0u) << r.error().Message();
  }
  // A root without reports is a valid export with no hosts, unlike the refused texts above.
  auto empty = Parse("<NessusClientData_v2/>");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A billion laughs: the entities are left as written, nothing grows.
  std::string lol = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  // Each entity holds ten references to the one before, so lol9 would expand to a billion times
  // "lol", about 3 GB. The first level refers to plain "lol", which carries no number.
  for (int i = 1; i <= 9; ++i) {
    lol += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) lol += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    lol += "\">";
  }
  lol += "]>";
  auto laughs = Parse(lol + "<NessusClientData_v2><Report><ReportHost name=\"h\"><HostProperties><tag "
                            "name=\"operating-system\">&lol9;</tag></HostProperties></ReportHost></Report>"
                            "</NessusClientData_v2>");
  ASSERT_TRUE(laughs.ok()) << laughs.error().Message();
  ASSERT_EQ(laughs->size(), 1u);
  // The reference as written has 6 characters. Expanding it by a single level would already give
  // ten references of 6, so 60 characters, and exceed this bound.
  EXPECT_LT((*laughs)[0].OS.size(), 16u) << (*laughs)[0].OS;
  // In an attribute the reader's amplification limit stops the expansion.
  auto in_attr = Parse(lol + "<NessusClientData_v2><Report><ReportHost name=\"&lol9;\"/></Report></NessusClientData_v2>");
  ASSERT_FALSE(in_attr.ok());
  EXPECT_EQ(in_attr.error().Message(),
            "decoding .nessus export: XML syntax error on line 1: limit on input amplification factor (from DTD and "
            "entities) breached");
}

// The host is named "h", which is what later tests see when no property gives a better name.
std::string Doc(const std::string& host_body) {
  return "<NessusClientData_v2><Report name=\"r\"><ReportHost name=\"h\">" + host_body +
         "</ReportHost></Report></NessusClientData_v2>";
}

TEST(NessusParse, KeptTextsAreCappedAndNestingBounded) {
  // One byte more than the cap is the smallest text that must be refused.
  const std::string big(kMaxValueBytes + 1, 'x');
  struct Case {
    std::string doc, error;
  };
  // Each message names the element that was too long, so a user can find it in the export. The
  // output case needs plug-in 22869, because the output of a plug-in that is not an enumeration is
  // not kept and so not capped. The last case shows that zero bytes are refused as malformed XML;
  // they are built with a count because a literal would end at the first one.
  for (const Case& c : std::vector<Case>{
           {Doc("<HostProperties><tag name=\"operating-system\">" + big + "</tag></HostProperties>"),
            "decoding .nessus export: the value of tag \"operating-system\" is longer than 1 MiB"},
           {Doc("<HostProperties><tag name=\"cpe-3\">" + big + "</tag></HostProperties>"),
            "decoding .nessus export: the value of tag \"cpe-3\" is longer than 1 MiB"},
           {Doc("<ReportItem pluginID=\"1\"><cve>" + big + "</cve></ReportItem>"),
            "decoding .nessus export: a cve is longer than 1 MiB"},
           {Doc("<ReportItem pluginID=\"22869\"><plugin_output>" + big + "</plugin_output></ReportItem>"),
            "decoding .nessus export: the output of plug-in 22869 is longer than 1 MiB"},
           {"<NessusClientData_v2>" + std::string(64, '\0') + "</NessusClientData_v2>",
            "decoding .nessus export: XML syntax error on line 1: not well-formed (invalid token)"},
       }) {
    auto r = Parse(c.doc);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Texts the assets do not take are never kept, whatever their size.
  auto kept = Parse(Doc("<HostProperties><tag name=\"patch-summary-txt\">" + big + "</tag><tag name=\"host-ip\">10.1.1.1" +
                        "</tag></HostProperties><ReportItem pluginID=\"1\"><description>" + big + big +
                        "</description><plugin_output>" + big + "</plugin_output><cve>CVE-2024-1</cve></ReportItem>"));
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].IPs, std::vector<std::string>{"10.1.1.1"});
  // The CVE stands in the same item as the oversized description and output, so skipping those
  // must not lose the rest of the item.
  EXPECT_EQ((*kept)[0].CVEs, std::vector<std::string>{"CVE-2024-1"});

  // Nesting: 64 levels are read, the 65th refused, a million never built.
  const auto nested = [](size_t levels) {
    std::string d = "<NessusClientData_v2>";
    for (size_t i = 1; i < levels; ++i) d += "<a>";
    for (size_t i = 1; i < levels; ++i) d += "</a>";
    return d + "</NessusClientData_v2>";
  };
  EXPECT_TRUE(Parse(nested(64)).ok());
  // Both depths give the same message, because the refusal comes at the 65th level however many
  // would follow.
  for (size_t levels : {size_t{65}, size_t{1000000}}) {
    auto deep = Parse(nested(levels));
    ASSERT_FALSE(deep.ok()) << levels;
    EXPECT_EQ(deep.error().Message(), "decoding .nessus export: elements nested deeper than 64 levels");
  }
}

TEST(NessusParse, ItemsBeforeTheHostPropertiesWaitForThem) {
  // The CPE products are known only once the properties are read; a listing
  // seen earlier is still ignored for a host that has them.
  auto r = Parse(Doc(
      "<ReportItem pluginID=\"22869\"><cve>cve-2024-2</cve><plugin_output>bash-5.1</plugin_output></ReportItem>"
      "<HostProperties><tag name=\"cpe\">cpe:/a:gnu:bash:5.2</tag></HostProperties>"
      "<HostProperties><tag name=\"host-fqdn\">ignored.example</tag></HostProperties>"
      "<ReportItem pluginID=\"1\"><cve>CVE-2024-3</cve><cve>CVE-2024-2</cve></ReportItem>"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  const Asset& a = (*r)[0];
  // A second HostProperties that was read would have made the host "ignored" in the domain
  // "example".
  EXPECT_EQ(a.Hostname, "h") << "only the first HostProperties is read";
  ASSERT_EQ(a.Products.size(), 1u);
  // The listing says 5.1 and the CPE 5.2, so the version shows which source was used.
  EXPECT_EQ(a.Products[0].Version, "5.2");
  // CVEs do not wait for the choice of products: the one from the item before the properties is
  // kept, raised to upper case and merged with its repetition afterwards.
  EXPECT_EQ(a.CVEs, (std::vector<std::string>{"CVE-2024-2", "CVE-2024-3"}));
  // A host without properties uses its listing.
  auto bare = Parse(Doc("<ReportItem pluginID=\"22869\"><plugin_output>bash-5.1</plugin_output></ReportItem>"));
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ((*bare)[0].Products.size(), 1u);
  EXPECT_EQ((*bare)[0].Products[0].Name, "bash");
}

}  // namespace
}  // namespace nq::nessus
