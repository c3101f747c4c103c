// The inventory imports end to end on both databases: the JSON import with
// its refusals, keys and re-import; the .nessus upload with its codings, caps
// and bombs; the Nessus pull (address guard, key refusal, read API, export and
// its fallbacks) and the Intune pull (paging, per-app failures, the fixed
// warnings); the rights the routes need; the server's memory while it reads
// a large report, and the refusals of an oversized text and deep nesting.
#include "e2e_session.h"
#include "fake_inventory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fstream>
#include <iostream>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Holds one fake scanner and cloud service per test. A test scripts its answers with Set, starts a
// server whose flags include the fake's, and reads back with Requests what the server asked. The
// fake is a member, so it outlives the servers that the tests keep in local variables.
class InventoryE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fake_.ready());
  }
  // Runs the server with "--test", then the fake's flags, then the test's own. Since it returns a
  // value it can only use EXPECT: a server that fails to start is recorded, but the test carries
  // on.
  std::unique_ptr<BackendServer> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--test"};
    for (auto& f : fake_.Flags()) args.push_back(f);
    for (auto& e : extra) args.push_back(e);
    auto s = std::make_unique<BackendServer>(GetParam(), args);
    EXPECT_TRUE(s->ready()) << s->process().Stderr();
    return s;
  }
  // A property of the tenant's node of `type` whose inventory key is `key`.
  static std::string Prop(const BackendServer& s, const std::string& type, const std::string& key,
                          const std::string& prop) {
    // Properties are one JSON column, read with ->> on postgres and json_extract on sqlite. For
    // "os" the sqlite form is json_extract(properties, '$.os').
    const bool pg = s.backend() == "postgres";
    auto p = [&](const std::string& k) {
      return pg ? "properties ->> '" + k + "'" : "json_extract(properties, '$." + k + "')";
    };
    // The arguments become part of the SQL text as they are, so they must not contain a single
    // quote.
    return s.Sql("SELECT " + p(prop) + " FROM graph_nodes WHERE type_name = '" + type + "' AND " + p("inventory_key") +
                 " = '" + key + "'");
  }
  // The path is given without "/api/v1". A reply that is not JSON comes back as a discarded value
  // instead of throwing, after the status check has shown its text.
  static json Post(const BackendServer& s, const probe::Headers& h, const std::string& path, const std::string& body,
                   int want = 200) {
    probe::Reply r = s.Do("POST", "/api/v1" + path, h, body);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  FakeInventory fake_;
};

// Compresses in a single deflate call, which works because the output buffer is sized for the
// worst case beforehand.
std::string Gzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own, as
  // "Content-Encoding: gzip" requires.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound has to come after deflateInit2, since the bound depends on the settings and the
  // wrapper chosen there.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The bound is larger than the real output; without this cut the upload would end in stray zero
  // bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gzip stream of `n` zero bytes, made a MiB at a time.
std::string ZeroBomb(size_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t done = 0; done < n; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    // The last piece may be short: for 256 MiB + 4096 bytes there are 256 full pieces and then one
    // of 4096 bytes.
    z.avail_in = static_cast<uInt>(std::min(zeros.size(), n - done));
    // Z_FINISH goes with the last piece only, as it closes the stream. For exactly 256 MiB that is
    // the piece starting at 255 MiB. With `n` 0 the loop would not run and the result would be
    // empty, not a valid gzip stream.
    const int flush = done + zeros.size() >= n ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer can mean that more output is waiting, so deflate is called again until it
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Report, Host and Tag nest into a .nessus document by joining strings. Nothing is escaped, so
// names and values must already be valid XML text.
std::string Report(const std::string& hosts) {
  return "<?xml version=\"1.0\" ?><NessusClientData_v2><Report name=\"r\">" + hosts + "</Report></NessusClientData_v2>";
}
std::string Host(const std::string& name, const std::string& tags, const std::string& items = "") {
  return "<ReportHost name=\"" + name + "\"><HostProperties>" + tags + "</HostProperties>" + items + "</ReportHost>";
}
std::string Tag(const std::string& name, const std::string& value) {
  return "<tag name=\"" + name + "\">" + value + "</tag>";
}

// Runs the refusals first, then one import built to hit the key rules, then the same import again,
// and last the rights. The node count ties the steps together: it must be 4 after the import and
// stay there.
TEST_P(InventoryE2E, JsonImportRefusalsKeysAndReimport) {
  auto s = Start();
  auto admin = SignIn(*s);
  const std::string unknown =
      "unknown field \"last_seen\" — this endpoint does not accept it; it would previously have been ignored silently";
  // Each row is a request with the status and error text it must get. A source of blanks counts as
  // none given, and the pull without a scan_id is refused for that before its made-up host
  // matters.
  Expect(*s, admin,
         {
             {"POST", "/api/v1/inventory/import", "", 400, "invalid request body"},
             {"POST", "/api/v1/inventory/import", R"({"source":"  ","assets":[{"hostname":"a"}]})", 400,
              R"(source is required (e.g. "nessus", "intune", "script"))"},
             {"POST", "/api/v1/inventory/import", R"({"source":"x","assets":[]})", 400, "assets must not be empty"},
             {"POST", "/api/v1/inventory/import", R"({"source":"x","assets":[{"hostname":"a","last_seen":"x"}]})", 400,
              unknown},
             {"POST", "/api/v1/inventory/import/nessus/pull", "{}", 400, "url, access_key and secret_key are required"},
             {"POST", "/api/v1/inventory/import/nessus/pull", R"({"url":"http://x","access_key":"a","secret_key":"b"})",
              400, "scan_id is required"},
             {"POST", "/api/v1/inventory/import/intune", R"({"tenant_id":"t","client_id":"c"})", 400,
              "tenant_id, client_id and client_secret are required (Entra app registration with "
              "DeviceManagementManagedDevices.Read.All, admin consent granted)"},
         });

  const std::string cpe = "cpe:2.3:a:apache:http_server:2.4.49:*:*:*:*:*:*:*";
  // Three assets that make one system. "Web01"/"Corp" and "WEB01"/"corp" share the key web01.corp.
  // Their first products share a CPE once blanks and case are ignored, and the product named " "
  // is dropped. The third asset has a blank hostname, so it becomes no system, yet its product
  // zlib is still stored.
  const json body = {
      {"source", " script "},
      {"assets",
       {{{"hostname", "Web01"},
         {"domain", "Corp"},
         {"ips", {"10.0.0.1", "10.0.0.2"}},
         {"os", "Linux"},
         {"cves", {"CVE-2024-1", " "}},
         {"products", {{{"name", "httpd"}, {"vendor", "Apache"}, {"version", "2.4.49"}, {"cpe", cpe}}, {{"name", " "}}}}},
        {{"hostname", "WEB01"},
         {"domain", "corp"},
         {"ips", {"10.0.0.9"}},
         {"products", {{{"name", "Apache HTTP Server"}, {"cpe", " CPE:2.3:A:apache:http_server:2.4.49:*:*:*:*:*:*:* "}},
                       {{"name", "bash"}}}}},
        {{"hostname", " "}, {"products", {{{"name", "zlib"}, {"version", "1.2"}}}}}}}};
  probe::Reply first = s->Do("POST", "/api/v1/inventory/import", admin, body.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  // Compared as text, which also fixes the order of the fields. One system is created and then
  // updated by the second asset. The products are the shared CPE, bash and zlib. Of the three
  // links from web01.corp, two are new and the second one to the CPE already exists.
  EXPECT_EQ(first.body,
            R"({"systems_created":1,"systems_updated":1,"products_created":3,"products_reused":0,"edges_created":2,)"
            R"("edges_existing":1,"warnings":["asset skipped: no hostname"]})");
  const std::string sys = "web01.corp";
  // The hostname keeps the first spelling although the second asset wrote "WEB01".
  EXPECT_EQ(Prop(*s, "system", sys, "hostname"), "Web01");
  // The second asset has a single address: it replaces `ip` but leaves the earlier list of two as
  // it was.
  EXPECT_EQ(Prop(*s, "system", sys, "ip"), "10.0.0.9");
  EXPECT_EQ(Prop(*s, "system", sys, "ip_addresses"), "10.0.0.1,10.0.0.2");
  EXPECT_EQ(Prop(*s, "system", sys, "os"), "Linux");
  EXPECT_EQ(Prop(*s, "system", sys, "reported_cves"), "CVE-2024-1");
  // Blanks are ignored only when testing whether a source was given; the stored value keeps them.
  EXPECT_EQ(Prop(*s, "system", sys, "inventory_source"), " script ");
  // The product keeps the name that came last, "Apache HTTP Server", not "httpd".
  EXPECT_EQ(Prop(*s, "software_product", "cpe:" + cpe, "name"), "Apache HTTP Server");
  // Without a CPE the key is made of vendor, name and version; bash has neither vendor nor
  // version, so those places stay empty.
  EXPECT_EQ(Prop(*s, "software_product", "nvp||bash|", "name"), "bash");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'system' AND last_observed IS NOT NULL AND "
                   "tlp = 'red' AND source_system = 'bulk_import'"),
            "1");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'runs_software' AND confidence = 'high' AND "
                   "source_type = 'system'"),
            "2");

  probe::Reply again = s->Do("POST", "/api/v1/inventory/import", admin, body.dump());
  // The same body now creates nothing: both assets update the one system, the three products are
  // reused and the three links exist.
  EXPECT_EQ(again.body,
            R"({"systems_created":0,"systems_updated":2,"products_created":0,"products_reused":3,"edges_created":0,)"
            R"("edges_existing":3,"warnings":["asset skipped: no hostname"]})");
  // One system and three products; neither the refused requests nor the repeat added a node.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes"), "4");

  // Writing needs the graph's write permission, and a key "graph:write".
  const std::string viewer_id = "00000000-0000-4000-8000-0000000000e2";
  AddOperator(*s, viewer_id, "viewer@example.com");
  // Gives the viewer read permission on their own tenant, with the tenant id and the timestamps
  // copied from the user's row.
  s->Sql("INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, permission, "
         "role_assignment_user) SELECT '10000000-0000-4000-8000-0000000000e2', created_at, updated_at, tlp, archived, "
         "'org_read', user_tenant, 'r', id FROM users WHERE id = '" + viewer_id + "'");
  const probe::Headers viewer = SignIn(*s, "viewer@example.com");
  // The admin who makes this key may import, as shown above, so a refusal of the key can only come
  // from its narrower scope.
  probe::Reply created = s->Do("POST", "/api/v1/auth/api-keys/", admin, R"({"name":"ci","scopes":["graph:read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  json k = json::parse(created.body, nullptr, false);
  const probe::Headers reader{{"Authorization", "Basic " + probe::Base64(k.value("key_id", "") + ":" + k.value("secret", ""))},
                              {"Content-Type", "application/json"}};
  // All these routes get the JSON import body, though some expect something else, such as a
  // .nessus file. A 403 instead of a complaint about the body shows that rights are checked first.
  // A user and a key get different messages.
  for (const char* path : {"/api/v1/inventory/import", "/api/v1/inventory/import/nessus",
                           "/api/v1/inventory/import/nessus/pull", "/api/v1/inventory/import/intune",
                           "/api/v1/vulnfeed/sync", "/api/v1/vulnfeed/link", "/api/v1/vulnfeed/match"}) {
    Expect(*s, viewer, {{"POST", path, body.dump(), 403, "write permission required"}}, "org_read member");
    Expect(*s, reader, {{"POST", path, body.dump(), 403, "missing required scope: graph:write"}}, "read key");
  }
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes"), "4");
}

TEST_P(InventoryE2E, NessusUploadCodingsCapsAndBombs) {
  // The request limit is set above the import's own 256 MiB, so the 413 below comes from the
  // import, as its message confirms.
  auto s = Start({"--body-limit-mb=300"});
  auto admin = SignIn(*s);
  // An empty body is a bad request, 400; a body that is XML but has the wrong root element is
  // unprocessable, 422.
  Expect(*s, admin,
         {
             {"POST", "/api/v1/inventory/import/nessus", "", 400,
              "request body is empty; POST the .nessus export as the body"},
             {"POST", "/api/v1/inventory/import/nessus", "<Other/>", 422,
              "decoding .nessus export: expected element type <NessusClientData_v2> but have <Other>"},
         });
  probe::Reply none = s->Do("POST", "/api/v1/inventory/import/nessus", admin, "<NessusClientData_v2></NessusClientData_v2>");
  EXPECT_EQ(none.status, 200);
  // A report without hosts is a success with a warning, and its reply has fewer fields than a
  // normal one.
  EXPECT_EQ(none.body, R"({"systems_created":0,"warnings":["the scan contained no hosts"]})");

  // Two hosts that take their names from different tags: the first from host-fqdn, with a CPE as
  // its product, the second from netbios-name, with a package named in a plugin's output. That
  // makes two systems, two products and two links.
  const std::string report = Report(
      Host("10.0.0.5",
           Tag("host-fqdn", "DB01.corp.example") + Tag("host-ip", "10.0.0.5") + Tag("HOST_END_TIMESTAMP", "1704164645") +
               Tag("cpe-0", "cpe:/a:openbsd:openssh:8.0"),
           "<ReportItem pluginID=\"1\" severity=\"2\"><cve>CVE-2023-0001</cve></ReportItem>") +
      Host("10.0.0.6", Tag("netbios-name", "FILESRV"),
           "<ReportItem pluginID=\"22869\" severity=\"0\"><plugin_output>bash-5.1.8-6.el9</plugin_output></ReportItem>"));
  // A copy, so that `admin` stays without the coding for the plain upload later.
  probe::Headers gz = admin;
  gz.emplace_back("Content-Encoding", "gzip");
  probe::Reply up = s->Do("POST", "/api/v1/inventory/import/nessus", gz, Gzip(report));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body,
            R"({"systems_created":2,"systems_updated":0,"products_created":2,"products_reused":0,"edges_created":2,)"
            R"("edges_existing":0})");
  EXPECT_EQ(Prop(*s, "system", "db01.corp.example", "reported_cves"), "CVE-2023-0001");
  EXPECT_EQ(Prop(*s, "system", "db01.corp.example", "inventory_source"), "nessus");
  // The report has the short form cpe:/a:openbsd:openssh:8.0; the key holds the 2.3 form, with the
  // open parts filled by "*".
  EXPECT_EQ(Prop(*s, "software_product", "cpe:cpe:2.3:a:openbsd:openssh:8.0:*:*:*:*:*:*:*", "version"), "8.0");
  EXPECT_EQ(Prop(*s, "system", "filesrv", "hostname"), "filesrv");
  // Uncoded, the same file reuses everything.
  probe::Reply plain = s->Do("POST", "/api/v1/inventory/import/nessus", admin, report);
  EXPECT_EQ(plain.body,
            R"({"systems_created":0,"systems_updated":2,"products_created":0,"products_reused":2,"edges_created":0,)"
            R"("edges_existing":2})");

  // A gzip bomb stops one byte past 256 MiB; a file above it is refused too.
  probe::Reply bomb = s->Do("POST", "/api/v1/inventory/import/nessus", gz, ZeroBomb((size_t{256} << 20) + 4096));
  // Zeros shrink about a thousandfold, so the body sent is well under 1 MiB. Only a limit on the
  // decoded size can refuse it.
  EXPECT_EQ(bomb.status, 413) << bomb.body;
  EXPECT_EQ(ErrorText(bomb), "export exceeds the 256 MiB limit");
  probe::Reply exact = s->Do("POST", "/api/v1/inventory/import/nessus", gz, ZeroBomb(size_t{256} << 20));
  // At exactly the limit the data reaches the XML reader, which rejects zero bytes with 422. The
  // two statuses together pin the limit to the byte.
  EXPECT_EQ(exact.status, 422) << "exactly 256 MiB passes the cap: " << exact.body;
  probe::Headers br = admin;
  br.emplace_back("Content-Encoding", "compress");
  // An unknown coding is a 400 of its own; had the body "x" been read as XML, the answer would
  // have been 422.
  Expect(*s, br, {{"POST", "/api/v1/inventory/import/nessus", "x", 400, "unsupported content encoding \"compress\""}});
  // Two systems and two products from the first upload; the repeat and the refused uploads added
  // none.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes"), "4");
}

// A line of the server's /proc status (VmRSS: resident, VmHWM: its peak),
// in MiB.
double MemoryMiB(pid_t pid, const std::string& key) {
  // Needs Linux's /proc. If the process is gone the file does not open, the loop finds no line and
  // the failure below is recorded.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // stod skips the padding and stops at the unit, and the kB figure is divided by 1024: "VmRSS:
    // 204800 kB" gives 200.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  }
  ADD_FAILURE() << "no " << key << " for " << pid;
  return 0;
}
// The peak starts again from the resident size now.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Measures the server's memory around one large upload, then sends two inputs meant to make a
// reader grow or recurse without limit. Both bounds depend on the upload's size, so the test still
// holds if the report is resized.
TEST_P(InventoryE2E, NessusUploadIsReadAsAStreamWithCappedTextsAndBoundedNesting) {
  auto s = Start({"--body-limit-mb=300"});
  auto admin = SignIn(*s);
  const pid_t pid = s->process().pid();
  // 2,000 hosts with 8,192 elements each in a finding that no asset takes:
  // 64 MiB, 16 million elements.
  std::string filler;
  // Each element is 4 bytes long, but a reader that built a tree would need far more for it. At
  // even 16 bytes each, 16 million of them take about 250 MiB, well over the limit checked below.
  for (int i = 0; i < 8192; ++i) filler += "<b/>";
  std::string hosts;
  for (int i = 0; i < 2000; ++i) {
    // Splitting by 250 keeps every part of the address valid and each host distinct; host 1999
    // becomes 10.9.7.249.
    hosts += Host("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                  Tag("host-fqdn", "h" + std::to_string(i) + ".corp"),
                  "<ReportItem pluginID=\"1\" severity=\"2\"><description>" + filler + "</description><cve>CVE-2024-" +
                      std::to_string(i) + "</cve></ReportItem>");
  }
  const std::string report = Report(hosts);
  // `report` holds its own copy, so this only spares the test process; the figures below are the
  // server's.
  hosts.clear();
  hosts.shrink_to_fit();
  // A small import first: what any first import leaves behind is not counted.
  ASSERT_EQ(s->Do("POST", "/api/v1/inventory/import/nessus", admin, Report(Host("10.8.0.1", Tag("host-fqdn", "w.corp"))))
                .status,
            200);
  // The order matters: the resident size is read first, then the peak is reset to it, then the
  // upload is sent. Without the reset an earlier, higher peak could hide what this import used.
  const double before = MemoryMiB(pid, "VmRSS");
  ResetPeak(pid);
  probe::Reply up = s->Do("POST", "/api/v1/inventory/import/nessus", admin, report);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(json::parse(up.body)["systems_created"], 2000);
  const double peak = MemoryMiB(pid, "VmHWM"), after = MemoryMiB(pid, "VmRSS");
  // About 63 MiB here, so the peak may rise by about 126 MiB and about 31 MiB may remain
  // afterwards.
  const double size = static_cast<double>(report.size()) / (1 << 20);
  std::cout << "upload " << size << " MiB: resident " << before << " MiB before, peak " << peak << ", after " << after
            << "\n";
  EXPECT_LT(peak - before, 2 * size) << "the peak stays within twice the upload";
  EXPECT_LT(after - before, size / 2) << "what the import used is handed back";
  // The CVE comes after the filler in the last host, so finding it shows that the reader skipped
  // the filler and still read on to the end.
  EXPECT_EQ(Prop(*s, "system", "h1999.corp", "reported_cves"), "CVE-2024-1999");

  // One 60 MiB property, and elements nested a million deep.
  const std::string huge = Report(Host("10.7.0.1", Tag("operating-system", std::string(60 << 20, 'L'))));
  // No element is closed, but the refusal comes at the depth limit, long before the end of the
  // input would show that. A reader recursing once per level could run out of stack.
  std::string deep = "<NessusClientData_v2>";
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  // The first body is valid XML whose one value is 60 times the limit; the second breaks the depth
  // limit. Both get 422 with the cause named.
  Expect(*s, admin,
         {{"POST", "/api/v1/inventory/import/nessus", huge, 422,
           "decoding .nessus export: the value of tag \"operating-system\" is longer than 1 MiB"},
          {"POST", "/api/v1/inventory/import/nessus", deep, 422,
           "decoding .nessus export: elements nested deeper than 64 levels"}});
  // The 2,000 hosts and the small first import; the two refused bodies left nothing behind.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'system'"), "2001");
}

// A scan in which each host shows another case. Host 1 has a CVE in lower case, a severity 0
// finding to skip and a severity 0 finding whose output names a package. Host 2 has a CVE value of
// the wrong type, and host 3 has no details, so reading it fails. Entries in "plugins" are keyed
// by host and plugin id, as in "1/100".
json NessusScan(const std::string& status) {
  json scan = json::parse(R"({
    "info": {"name": "weekly"},
    "hosts": [
      {"host_id": 1, "hostname": "10.0.0.1",
       "info": {"host-fqdn": "APP1.corp", "host-ip": "10.0.0.1", "credentialed_scan": "False", "port": 8443,
                "host_end": "Tue Jan 2 03:04:05 2024"},
       "vulnerabilities": [{"plugin_id": 100, "plugin_name": "a", "severity": 3},
                           {"plugin_id": 101, "plugin_name": "info", "severity": 0},
                           {"plugin_id": 22869, "plugin_name": "pkgs", "severity": 0}]},
      {"host_id": 2, "hostname": "10.0.0.2", "info": {"netbios-name": "DC1"},
       "vulnerabilities": [{"plugin_id": 300, "plugin_name": "b", "severity": 2}]},
      {"host_id": 3, "hostname": "gone"}
    ],
    "plugins": {
      "1/100": {"info": {"plugindescription": {"pluginname": "a", "pluginattributes":
                 {"ref_information": {"ref": [{"name": "CVE", "values": {"value": "cve-2024-7"}}]}}}},
                "outputs": []},
      "1/22869": {"info": {}, "outputs": [{"plugin_output": "openssl-libs-1.1.1k-7.el8_6"}]},
      "2/300": {"info": {"plugindescription": {"pluginattributes":
                 {"ref_information": {"ref": [{"name": "cve", "values": {"value": 7}}]}}}},
                "outputs": []}
    }})");
  scan["info"]["status"] = status;
  return scan;
}

// Walks through the pull in four stages: the address guard, a wrong key, the read API with the
// export refused, and then two exports, one with a host and one without.
TEST_P(InventoryE2E, NessusPullGuardKeysReadApiAndExport) {
  // The URL ends in a slash, and the paths checked below show that it does not lead to a doubled
  // one.
  const json pull = {{"url", fake_.URL() + "/nessus/"}, {"access_key", "ak"}, {"secret_key", "sk-secret-9"}, {"scan_id", 5}};
  json scan = NessusScan("running");
  fake_.Set("nessus", {{"keys", {"ak", "sk-secret-9"}}, {"scans", {{"5", scan}}}, {"export", {{"mode", "refuse"}}}});
  {
    // The inner block ends this server before the one with the allowed range is started.
    auto s = Start();  // no --outbound-allow-cidrs: the loopback scanner is refused
    auto admin = SignIn(*s);
    probe::Reply r = s->Do("POST", "/api/v1/inventory/import/nessus/pull", admin, pull.dump());
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_NE(ErrorText(r).find("127.0.0.1 is a loopback address, not admitted by --outbound-allow-cidrs"),
              std::string::npos)
        << r.body;
    // The fake received nothing, so the guard acts before any request, and with it the keys, goes
    // out.
    EXPECT_TRUE(fake_.Requests("/nessus").empty());
  }
  auto s = Start({"--outbound-allow-cidrs=127.0.0.1/32"});
  auto admin = SignIn(*s);
  json wrong = pull;
  wrong["secret_key"] = "nope";
  probe::Reply refused = s->Do("POST", "/api/v1/inventory/import/nessus/pull", admin, wrong.dump());
  EXPECT_EQ(refused.status, 502);
  // The scanner's status and its own error text are passed on, with a hint about which keys to
  // check.
  EXPECT_EQ(ErrorText(refused),
            "nessus GET /scans/5: 401 Unauthorized (check the access/secret key pair belongs to a current Nessus user): "
            "{\"error\": \"Invalid Credentials\"}");

  // The read API, the export refused.
  probe::Reply read = s->Do("POST", "/api/v1/inventory/import/nessus/pull", admin, pull.dump());
  ASSERT_EQ(read.status, 200) << read.body;
  json r = json::parse(read.body);
  EXPECT_EQ(r["systems_created"], 2);
  EXPECT_EQ(r["products_created"], 1);
  // Trouble with one part costs only that part: two of the three hosts are imported, and the
  // warnings follow the order of the work, from the scan's status through the hosts to the export.
  // The plugin 300 warning loses that CVE but not the host.
  EXPECT_EQ(r["warnings"],
            json({"scan 5 status is \"running\"; results may be partial",
                  "APP1: scanned WITHOUT credentials — no software inventory or patch assessment is possible for this host",
                  "dc1 plugin 300: decoding plugin 300: value is neither a string nor an array of strings",
                  "host gone: nessus GET /scans/5/hosts/3: 404 Not Found: {\"error\": \"Host not found\"}",
                  "export API unavailable (Nessus Professional/Essentials set scan_api:false); imported via the read "
                  "API, so software CPEs are not available for this scan"}));
  // Written "cve-2024-7" in the scan and stored in upper case.
  EXPECT_EQ(Prop(*s, "system", "app1.corp", "reported_cves"), "CVE-2024-7");
  EXPECT_EQ(Prop(*s, "software_product", "nvp||openssl-libs|1.1.1k-7.el8_6", "name"), "openssl-libs");
  // Severity alone does not decide: plugin 22869 is also 0, but it must have been read, since the
  // package it names was stored above.
  for (const auto& q : fake_.Requests("/nessus")) {
    EXPECT_NE(q["path"], "/nessus/scans/5/hosts/1/plugins/101") << "severity 0 findings are not read";
    EXPECT_EQ(q["headers"]["Accept"], "application/json");
  }
  const std::string logs = s->process().Stdout() + s->process().Stderr();
  // The key was used in a successful pull by now, so this covers the normal path as well as the
  // refusals.
  EXPECT_EQ(logs.find("sk-secret-9"), std::string::npos);

  // A ready export with hosts replaces the read API's assets; its warnings stay first.
  const std::string file =
      Report(Host("10.0.0.1", Tag("host-fqdn", "APP1.corp") + Tag("cpe-0", "cpe:/a:openbsd:openssh:8.0")));
  // Sets only the export; the scan and the keys given earlier stay in force, as the first warning
  // below shows.
  fake_.Set("nessus", {{"export", {{"mode", "ready"}, {"ready_after", 1}, {"file", file}}}});
  json ex = Post(*s, admin, "/inventory/import/nessus/pull", pull.dump());
  // The export has one host and the read API two. One update shows that the export's assets are
  // used instead of the read API's, not added to them.
  EXPECT_EQ(ex["systems_updated"], 1);
  EXPECT_EQ(ex["systems_created"], 0);
  EXPECT_EQ(ex["products_created"], 1);
  ASSERT_TRUE(ex["warnings"].is_array());
  EXPECT_EQ(ex["warnings"].back(), "used the .nessus export (richer: includes resolved CPEs)");
  EXPECT_EQ(ex["warnings"][0], "scan 5 status is \"running\"; results may be partial");
  // The path matches as a prefix, so the download is in the list too, and it must be the last
  // request.
  auto export_posts = fake_.Requests("/nessus/scans/5/export");
  ASSERT_FALSE(export_posts.empty());
  EXPECT_EQ(export_posts.back()["path"], "/nessus/scans/5/export/77/download");

  // An export file without hosts keeps the read API's assets, no further warning.
  fake_.Set("nessus", {{"export", {{"mode", "ready"}, {"file", "<NessusClientData_v2/>"}}}});
  json empty = Post(*s, admin, "/inventory/import/nessus/pull", pull.dump());
  // Both hosts of the read API are updated again, so an empty export does not wipe out what was
  // already read.
  EXPECT_EQ(empty["systems_updated"], 2);
  // The five warnings of the first pull without the one about the unavailable export.
  EXPECT_EQ(empty["warnings"].size(), 4u);
}

TEST_P(InventoryE2E, IntunePullPagesAppsAndWarnings) {
  const json creds = {{"tenant_id", "dir-1"}, {"client_id", "app-1"}, {"client_secret", "cs-secret-4"}};
  // One entry per page makes both the two devices and the three apps span several pages. The apps
  // cover a good one, one with a blank name and one whose devices cannot be read; the blank in the
  // id "a 3" also tests the escaping in the path.
  json intune = {{"tenant", "dir-1"}, {"client_id", "app-1"}, {"client_secret", "cs-secret-4"}, {"page_size", 1},
                 {"devices",
                  {{{"id", "d1"}, {"deviceName", "LAPTOP-7.Corp.Example"}, {"operatingSystem", "Windows"},
                    {"osVersion", "10.0.19045"}, {"lastSyncDateTime", "2024-01-02T03:04:05Z"}},
                   {{"id", "d2"}, {"deviceName", "kiosk"}, {"operatingSystem", "iOS"}, {"lastSyncDateTime", "soon"}}}},
                 {"apps",
                  {{{"id", "a1"}, {"displayName", " Firefox "}, {"publisher", "Mozilla"}, {"version", "115.0"}},
                   {{"id", "a2"}, {"displayName", " "}},
                   {{"id", "a 3"}, {"displayName", "Broken"}}}},
                 {"app_devices", {{"a1", {"d1", "d2"}}}},
                 {"fail_app_devices", {"a 3"}}};
  fake_.Set("intune", intune);
  // Unlike the Nessus pull, the request carries no address. The server gets the fake's flags and
  // no allowed range, and still reaches the fake on the loopback address.
  auto s = Start();
  auto admin = SignIn(*s);
  json r = Post(*s, admin, "/inventory/import/intune", creds.dump());
  EXPECT_EQ(r["systems_created"], 2);
  EXPECT_EQ(r["products_created"], 1);
  EXPECT_EQ(r["edges_created"], 2);
  // One warning for the app that failed, then the two that come with every pull here. The app with
  // a blank name and the device whose sync time is "soon" cause none.
  EXPECT_EQ(r["warnings"],
            json({"devices for app \"Broken\": Graph /deviceManagement/detectedApps/a%203/managedDevices: 404 Not Found",
                  "the Intune adapter has not been validated against a live Entra tenant; please report what you see",
                  "Microsoft Graph publishes no CPE for detected apps, so CVE matches from this source are "
                  "name-version basis and low confidence"}));
  // The name and the version of the system are joined with a blank, and the key is the whole
  // device name in lower case.
  EXPECT_EQ(Prop(*s, "system", "laptop-7.corp.example", "os"), "Windows 10.0.19045");
  EXPECT_EQ(Prop(*s, "system", "laptop-7.corp.example", "inventory_source"), "intune");
  // Vendor and name enter the key trimmed and in lower case: " Firefox " by "Mozilla" gives
  // mozilla|firefox.
  EXPECT_EQ(Prop(*s, "software_product", "nvp|mozilla|firefox|115.0", "product_type"), "application");
  // The slash at the end of the prefix picks the requests for single apps and leaves out the
  // listing itself.
  for (const auto& q : fake_.Requests("/graph/v1.0/deviceManagement/detectedApps/")) {
    EXPECT_EQ(q["path"].get<std::string>().find("a2"), std::string::npos) << "an app without a name is never asked";
  }
  auto tokens = fake_.Requests("/entra/");
  // The pages and the requests per app all share one token.
  ASSERT_EQ(tokens.size(), 1u) << "the token is fetched once per pull";
  // The scope is built from the address of the Graph service in use, here the fake's, and is
  // form-encoded in the body.
  EXPECT_NE(tokens[0]["body"].get<std::string>().find("scope=http%3A%2F%2F127.0.0.1"), std::string::npos);

  // Now the whole app listing fails, not just one app.
  intune["fail_apps"] = true;
  fake_.Set("intune", intune);
  json devices_only = Post(*s, admin, "/inventory/import/intune", creds.dump());
  EXPECT_EQ(devices_only["warnings"][0],
            "detectedApps unavailable, importing devices without software: Graph /deviceManagement/detectedApps: 500 "
            "Internal Server Error");
  // Losing the software does not lose the devices: both are updated, and the failure is the first
  // warning.
  EXPECT_EQ(devices_only["systems_updated"], 2);

  json bad = creds;
  bad["client_secret"] = "wrong";
  probe::Reply refused = s->Do("POST", "/api/v1/inventory/import/intune", admin, bad.dump());
  EXPECT_EQ(refused.status, 502);
  // The code and the description from the token service are both passed on, so the admin can see
  // which credential is wrong.
  EXPECT_EQ(ErrorText(refused), "Entra rejected the client credentials: invalid_client: AADSTS7000215: Invalid client secret.");
  const std::string logs = s->process().Stdout() + s->process().Stderr();
  EXPECT_EQ(logs.find("cs-secret-4"), std::string::npos);
}

// The generator puts the database's name in the test's name, so a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Backends, InventoryE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
