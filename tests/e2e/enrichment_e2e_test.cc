// Enrichment through the real binary on both databases, its outside services
// played by the fake on loopback: the settings, who may do what, runs over
// nodes (what lands on the node, the verdict, an edit made meanwhile, the
// linked indicators, the audit row), the log, bulk runs, and the address
// guard without the operator's ranges.
#include "e2e_session.h"
#include "support/fake_outside.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Drives a real nqdb process over HTTP and checks enrichment by the answers, by rows read through
// direct SQL and by the requests the fake recorded. A test starts its own server on its own
// database, signs in, creates nodes and posts runs. Enrichment is off by default, so a test that
// expects results must first switch it on through Settings. What the fake answers is changed
// between runs to provoke failures, and Hold and Release on it freeze a run halfway. Each test
// runs once per database, so the SQL in it must suit both SQLite and PostgreSQL.
class EnrichmentE2E : public BackendTest {
 protected:
  // A server whose built-in scripts call the fake; `allow` the operator's ranges.
  std::unique_ptr<BackendServer> Start(bool allow = true) {
    std::vector<std::string> args = {"--test"};
    // The fake listens on loopback, which the server's outbound guard refuses unless the range is
    // allowed. Without this flag a run gets no results, as
    // LoopbackRefusedWithoutTheOperatorsRanges shows.
    if (allow) args.insert(args.end(), {"--outbound-allow-cidrs", "127.0.0.1/32"});
    Env env = {{"NQDB_ENRICH_SPACING_SCALE", "0.001"}};
    // Every name becomes a variable such as NQDB_ENRICH_IP_API_URL, and all of them get the same
    // base URL. The fake can therefore tell services apart only by path, which is why tests
    // address "/json/" or "/pdns/".
    for (const char* k : {"IP_API", "VIRUSTOTAL", "ABUSEIPDB", "TRIAGE", "WHOIS", "PASSIVEDNS", "SHODAN", "GREYNOISE",
                          "CENSYS", "URLSCAN", "NVD", "MITRE_ATTACK"}) {
      env.emplace_back(std::string("NQDB_ENRICH_") + k + "_URL", fake_.URL());
    }
    auto s = std::make_unique<BackendServer>(GetParam(), args, env);
    // A fatal ASSERT cannot be used in a function that returns a value. A server that is not ready
    // marks the test failed but is still returned.
    EXPECT_TRUE(s->ready());
    return s;
  }
  // Returns the new node's id, or an empty string when the answer is an object without one.
  static std::string Node(const BackendServer& s, const probe::Headers& h, const json& body) {
    probe::Reply r = s.Do("POST", "/api/v1/graph/nodes", h, body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  static json Nbi(const std::string& value, const std::string& type = "ip") {
    return {{"type_name", "nbi"}, {"properties", {{"value", value}, {"indicator_type", type}}}};
  }
  static json GetNode(const BackendServer& s, const probe::Headers& h, const std::string& id) {
    probe::Reply r = s.Do("GET", "/api/v1/graph/nodes/" + id, h);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Sends only the fields to change; those left out keep their stored values. The ASSERT ends this
  // helper alone, so after a refused patch the calling test still goes on.
  static void Settings(const BackendServer& s, const probe::Headers& h, const json& patch) {
    probe::Reply r = s.Do("PUT", "/api/v1/enrichment/config/", h, patch.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The server is a local of the test body and the fake a member of the fixture, so the server
  // stops before the fake goes away. GoogleTest builds a new fixture for each test, so set answers
  // and recorded requests do not carry over.
  testsupport::FakeOutside fake_;
};

TEST_P(EnrichmentE2E, Settings) {
  auto s = Start();
  auto h = SignIn(*s);
  const std::string rows = "SELECT count(*) FROM tenant_enrichment_configs";
  // No row exists until the settings are first read; the read itself creates it.
  EXPECT_EQ(s->Sql(rows), "0");
  // First reads at once: one row, every read answered.
  std::vector<std::thread> readers;
  // Sized before the threads start and not resized while they run. Each thread writes its own
  // element, so no lock is needed, and the joins below make the values readable here.
  std::vector<int> statuses(8);
  // Eight reads compete to create the same row. A losing insert that surfaced as an error would
  // show in the statuses, and a second row would show in the count.
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] { statuses[i] = s->Do("GET", "/api/v1/enrichment/config/", h).status; });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(statuses, std::vector<int>(8, 200));
  probe::Reply first = s->Do("GET", "/api/v1/enrichment/config/", h);
  ASSERT_EQ(first.status, 200) << first.body;
  // Settings that were never written read as null, not as an empty list. The difference is visible
  // later, when a step stores an empty list and gets [] back.
  EXPECT_EQ(first.body, R"({"enrichment_enabled":false,"auto_enrich_sources":null,"reenrich_interval_hours":0,)"
                        R"("disabled_bundled":null,"bundled_secrets_configured":null,"bundled_submit_enabled":null})");
  EXPECT_EQ(s->Sql(rows), "1");
  (void)s->Do("GET", "/api/v1/enrichment/config/", h);
  EXPECT_EQ(s->Sql(rows), "1");

  // The steps run in order on one row, and later ones rely on earlier ones: two secrets are
  // stored, then an empty string removes shodan and leaves abuseipdb. Out-of-range hours are
  // clamped, not refused: -5 becomes 0 and 9000 becomes 8760. A null for auto_enrich_sources
  // leaves the stored [] as it is.
  struct Step {
    json patch;
    std::string want;  // the answer, or the error text of a 400
  } steps[] = {
      {{{"reenrich_interval_hours", -5}}, R"("reenrich_interval_hours":0)"},
      {{{"reenrich_interval_hours", 9000}}, R"("reenrich_interval_hours":8760)"},
      {{{"bundled_secrets", {{"shodan", "shodan-key-1"}, {"abuseipdb", "abuse-key-2"}}}}, R"("bundled_secrets_configured":["abuseipdb","shodan"])"},
      {{{"bundled_secrets", {{"shodan", ""}}}}, R"("bundled_secrets_configured":["abuseipdb"])"},
      {{{"bundled_endpoints", {{"cape", "http://cape.example/"}}}}, R"("bundled_endpoints":{"cape":"http://cape.example/"})"},
      {{{"bundled_endpoints", {{"other", "x"}}}}, R"("bundled_endpoints":{"cape":"http://cape.example/","other":"x"})"},
      {{{"auto_enrich_sources", json::array()}}, R"("auto_enrich_sources":[])"},
      {{{"auto_enrich_sources", nullptr}, {"enrichment_enabled", true}}, R"("enrichment_enabled":true,"auto_enrich_sources":[])"},
  };
  for (const auto& st : steps) {
    probe::Reply r = s->Do("PUT", "/api/v1/enrichment/config/", h, st.patch.dump());
    EXPECT_EQ(r.status, 200) << st.patch << ": " << r.body;
    // `want` is a fragment of the body, so a step pins only the fields it is about.
    EXPECT_NE(r.body.find(st.want), std::string::npos) << st.patch << ": " << r.body;
    EXPECT_EQ(r.body.find("abuse-key-2"), std::string::npos) << r.body;  // secrets are never shown
  }
  // The bundled_endpoints key appears only once endpoints have been stored; the very first answer
  // did not have it.
  EXPECT_EQ(KeyOrder(s->Do("GET", "/api/v1/enrichment/config/", h)),
            (std::vector<std::string>{"enrichment_enabled", "auto_enrich_sources", "reenrich_interval_hours",
                                      "disabled_bundled", "bundled_secrets_configured", "bundled_submit_enabled",
                                      "bundled_endpoints"}));
  const std::string before = s->Do("GET", "/api/v1/enrichment/config/", h).body;
  // The first body pairs a valid change with an unknown field. Enrichment is on by now, so if the
  // valid half were applied before the refusal, the comparison with `before` would fail.
  for (const char* body : {R"({"enrichment_enabled":false,"bogus":1})", "", "[1]", R"({"enrichment_enabled":1})"}) {
    probe::Reply bad = s->Do("PUT", "/api/v1/enrichment/config/", h, body);
    EXPECT_EQ(bad.status, 400) << body << ": " << bad.body;
  }
  EXPECT_TRUE(ErrorText(s->Do("PUT", "/api/v1/enrichment/config/", h, R"({"bogus":1})")).starts_with("unknown field \"bogus\""));
  EXPECT_EQ(s->Do("GET", "/api/v1/enrichment/config/", h).body, before);
  // The secrets are sealed in the row (a text long enough that a sealed
  // value does not hold it by chance).
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_enrichment_configs WHERE CAST(bundled_secrets AS TEXT) LIKE "
                   "'%abuse-key-2%'"),
            "0");
}

TEST_P(EnrichmentE2E, RolesAndTenantContext) {
  auto s = Start();
  // The copied row keeps the administrator's password and tenant but has no organisation role. The
  // default password therefore signs the member in, and the 403 answers come from the missing role
  // alone.
  AddOperator(*s, "6f1c1c1e-1111-4c1c-8c1c-000000000001", "member@example.com");
  auto member = SignIn(*s, "member@example.com");
  const std::string node = Node(*s, SignIn(*s), Nbi("192.0.2.1"));
  // The member is refused the settings and the log but may run and read enrichment on a node. The
  // 400 about missing sources shows that the request got past the role check.
  Expect(*s, member,
         {{"GET", "/api/v1/enrichment/config/", "", 403, "org_admin role required"},
          {"PUT", "/api/v1/enrichment/config/", "{}", 403, "org_admin role required"},
          {"GET", "/api/v1/enrichment/logs/", "", 403, "org_admin role required"},
          {"POST", "/api/v1/enrichment/nodes/" + node + "/", "", 400, "enrichment is not enabled or no sources are configured"},
          {"GET", "/api/v1/enrichment/nodes/" + node + "/", "", 200, R"({"enrichments":[]})"},
          {"POST", "/api/v1/enrichment/nodes/nope/", "", 400, "invalid node id"},
          {"GET", "/api/v1/enrichment/nodes/nope/", "", 400, "invalid node id"}});
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_enrichment_configs"), "0");  // a run writes no settings
  // A user without a tenant can still sign in, since SignIn expects a 200. The refusal comes from
  // the enrichment route.
  s->Sql("UPDATE users SET user_tenant = NULL WHERE email = 'member@example.com'");
  auto orphan = SignIn(*s, "member@example.com");
  Expect(*s, orphan, {{"GET", "/api/v1/enrichment/nodes/" + node + "/", "", 401, "no tenant context"}});
}

TEST_P(EnrichmentE2E, EnrichAnIPNode) {
  auto s = Start();
  auto h = SignIn(*s);
  // Three sources remain for an IP address: ip-api, which runs without a key here, and the two
  // given keys. The results come back in the order checked below.
  Settings(*s, h, {{"enrichment_enabled", true}, {"bundled_secrets", {{"virustotal", "vt-key"}, {"abuseipdb", "ab-key"}}},
                   {"disabled_bundled", {"whois", "passivedns"}}});
  // The spaces are deliberate. The lookup path recorded by the fake has the trimmed address, while
  // the node must keep its value exactly as entered.
  const std::string id = Node(*s, h, Nbi(" 192.0.2.1 "));
  probe::Reply r = s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h);
  ASSERT_EQ(r.status, 200) << r.body;
  json res = json::parse(r.body)["results"];
  ASSERT_EQ(res.size(), 3u) << r.body;
  // The body is parsed again as ordered_json because plain json sorts its keys and would hide the
  // order written.
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(r.body)["results"][0]),
            (std::vector<std::string>{"source", "summary", "malicious", "suspicious", "data"}));
  EXPECT_EQ(res[0]["source"], "ip-api");
  EXPECT_EQ(res[1]["source"], "virustotal");
  EXPECT_EQ(res[2]["source"], "abuseipdb");
  EXPECT_EQ(fake_.RequestsTo("/api/v3/ip_addresses/192.0.2.1").at(0).Header("x-apikey"), "vt-key");

  json n = GetNode(*s, h, id);
  json p = n["properties"];
  // Results land on the node as the source name, an underscore and the key, so sources with equal
  // key names do not overwrite each other.
  EXPECT_EQ(p["ip-api_summary"], "Testland · Test ISP");
  EXPECT_EQ(p["ip-api_as_name"], "TEST-AS");
  EXPECT_EQ(p["virustotal_malicious"], 2);  // the data's own key replaces the flag
  EXPECT_EQ(p["virustotal_tags"], "scanner, tor");
  EXPECT_EQ(p["abuseipdb_suspicious"], true);
  EXPECT_EQ(p["enriched_sources"], "ip-api,virustotal,abuseipdb");
  // Twenty characters is the length of a UTC time in whole seconds, such as 2026-01-01T00:00:00Z.
  // Fractions or a numeric offset would change it.
  EXPECT_EQ(p["enriched_at"].get<std::string>().size(), 20u) << p["enriched_at"];
  EXPECT_EQ(p["value"], " 192.0.2.1 ");
  EXPECT_EQ(n["verdict"], "malicious");

  // Clean answers now: the verdict is never lowered, the rows are updated in place.
  fake_.Set("/api/v3/", 200, R"({"data":{"attributes":{"last_analysis_stats":{"harmless":5}}}})");
  fake_.Set("/api/v2/check", 500, "{}");
  ASSERT_EQ(s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h).status, 200);
  n = GetNode(*s, h, id);
  EXPECT_EQ(n["verdict"], "malicious");
  // The new answer holds only five harmless votes: the total is 5, and the absent malicious count
  // is taken as 0.
  EXPECT_EQ(n["properties"]["virustotal_summary"], "0/5 engines flagged malicious");
  EXPECT_EQ(n["properties"]["abuseipdb_suspicious"], true);  // a failed source leaves its keys
  // Two runs over three sources leave three rows, not six, as there is one row for each node and
  // source.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM enrichments"), "3");
  probe::Reply rows = s->Do("GET", "/api/v1/enrichment/nodes/" + id + "/", h);
  json views = json::parse(rows.body)["enrichments"];
  ASSERT_EQ(views.size(), 3u);
  // Stays null when no row matches, and the comparisons below then fail.
  json ab;
  for (const auto& v : views) {
    if (v["source"] == "abuseipdb") ab = v;
  }
  EXPECT_EQ(ab["status"], "error");
  EXPECT_EQ(ab["error_message"], "abuseipdb HTTP 500");
  // The score of 30 comes from the first run. The failed second run changed the status and error
  // message and dropped the summary, but kept the data.
  EXPECT_EQ(ab["data"]["abuse_confidence_score"], 30);  // the last answer's data stays
  EXPECT_FALSE(ab.contains("summary"));
  // One audit row per run, not per source, and a run in which a source failed counts too.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM audit_logs WHERE action = 'enrich' AND resource_type = 'GraphNode'"), "2");
}

TEST_P(EnrichmentE2E, AnEditDuringTheRunIsKept) {
  auto s = Start();
  auto h = SignIn(*s);
  Settings(*s, h, {{"enrichment_enabled", true}, {"disabled_bundled", {"whois", "passivedns"}}});
  const std::string id = Node(*s, h, Nbi("192.0.2.9"));
  // Set before the run starts, so that the lookup cannot be answered before the edit is made.
  fake_.Hold("/json/");
  probe::Reply run;
  std::thread t([&] { run = s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h); });
  // Once the request has reached the fake, the run is known to be under way and waiting for its
  // source. An edit sent earlier might land before the run and prove nothing.
  ASSERT_TRUE(Eventually([&] { return !fake_.RequestsTo("/json/").empty(); }));
  probe::Reply edit = s->Do("PUT", "/api/v1/graph/nodes/" + id, h,
                            json{{"properties", {{"value", "192.0.2.9"}, {"analyst", "kept"}}}}.dump());
  EXPECT_EQ(edit.status, 200) << edit.body;
  // The run cannot finish while its lookup is held, so the release must come before the join.
  // `run` is read only after the join, as the thread writes it.
  fake_.Release();
  t.join();
  ASSERT_EQ(run.status, 200) << run.body;
  // Both the analyst's key and the source's keys must be there. A run that wrote back the
  // properties it had read at its start would lose the edit.
  json p = GetNode(*s, h, id)["properties"];
  EXPECT_EQ(p["analyst"], "kept");
  EXPECT_EQ(p["ip-api_country"], "Testland");
}

TEST_P(EnrichmentE2E, RunOutcomes) {
  auto s = Start();
  auto h = SignIn(*s);
  Settings(*s, h, {{"enrichment_enabled", true}});
  const std::string other_tenant = "7a1c1c1e-2222-4c1c-8c1c-000000000002";
  s->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + other_tenant +
         "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'other')");
  const std::string foreign = "8b1c1c1e-3333-4c1c-8c1c-000000000003";
  // The expression (1=0) gives false in both databases, where a literal would differ. The escaped
  // quotes are for the shell: Sql puts the statement in double quotes, so each JSON quote must
  // arrive there with a backslash.
  s->Sql("INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, draft, properties, graph_node_org) "
         "VALUES ('" + foreign + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'white', (1=0), 'nbi', (1=0), "
         "'{\\\"value\\\":\\\"192.0.2.5\\\"}', '" + other_tenant + "')");
  const std::string plain = Node(*s, h, {{"type_name", "event"}, {"properties", {{"description", "no indicator here"}}}});
  // The declared type is wrong on purpose. The value's form decides the lookup, and the identifier
  // is sent in upper case.
  const std::string cve = Node(*s, h, Nbi("cve-2021-44228", "email"));
  // A node of another tenant and an id that does not exist get the same answer, so a caller cannot
  // learn that the foreign node exists.
  Expect(*s, h,
         {{"POST", "/api/v1/enrichment/nodes/" + foreign + "/", "", 500, "node not found"},
          {"POST", "/api/v1/enrichment/nodes/9c1c1c1e-4444-4c1c-8c1c-000000000004/", "", 500, "node not found"},
          {"POST", "/api/v1/enrichment/nodes/" + plain + "/", "", 400, "node has no enrichable IOC value"}});
  probe::Reply c = s->Do("POST", "/api/v1/enrichment/nodes/" + cve + "/", h);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(json::parse(c.body)["results"][0]["summary"], "CVSS 10 CRITICAL · CWE-502");
  EXPECT_EQ(fake_.RequestsTo("/rest/json/cves/2.0?cveId=CVE-2021-44228").size(), 1u);

  // Every source failing: error rows, the node unchanged, results null.
  fake_.Set("/", 503, "{}");
  const std::string ip = Node(*s, h, Nbi("192.0.2.77"));
  probe::Reply all_failed = s->Do("POST", "/api/v1/enrichment/nodes/" + ip + "/", h);
  ASSERT_EQ(all_failed.status, 200) << all_failed.body;
  // A run whose sources all fail still answers 200; the failures are recorded only in the rows.
  EXPECT_EQ(all_failed.body, R"({"results":null})");
  EXPECT_FALSE(GetNode(*s, h, ip)["properties"].contains("enriched_at"));
  // The count covers the whole table, so it also shows that the CVE run above left no error row.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM enrichments WHERE status = 'error'"), "3");  // ip-api, whois, passivedns
}

TEST_P(EnrichmentE2E, HashIndicatorsAreLinkedOnce) {
  auto s = Start();
  auto h = SignIn(*s);
  Settings(*s, h, {{"enrichment_enabled", true}, {"bundled_secrets", {{"triage", "tr-key"}}}});
  const std::string id = Node(*s, h, {{"type_name", "hbi"},
                                      {"properties", {{"value", "d41d8cd98f00b204e9800998ecf8427e"}, {"hash_type", "md5"}}}});
  // The sandbox report names this address too, so the run must link this node instead of making a
  // second one. The next node merely contains the address and must not be taken for it.
  const std::string existing = Node(*s, h, Nbi("192.0.2.10"));
  (void)Node(*s, h, Nbi("x192.0.2.10x"));  // no substring match
  for (int i = 0; i < 2; ++i) ASSERT_EQ(s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h).status, 200);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'nbi'"), "4");  // two made, two there
  // Three indicators give three edges: two to new nodes and one to the existing node. The second
  // run must find all three and add nothing.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'leads_to'"), "3");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'leads_to' AND graph_node_inbound_edges = '" +
                   existing + "'"),
            "1");
  EXPECT_EQ(GetNode(*s, h, id)["verdict"], "malicious");
}

TEST_P(EnrichmentE2E, LogFiltersAndLimits) {
  auto s = Start();
  auto h = SignIn(*s);
  Settings(*s, h, {{"enrichment_enabled", true}});
  // With passivedns failing, one run leaves three log rows: ip-api and whois succeed and one is an
  // error. The counts below follow from that.
  fake_.Set("/pdns/", 500, "{}");
  const std::string id = Node(*s, h, Nbi("192.0.2.1"));
  ASSERT_EQ(s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h).status, 200);
  auto count = [&](const std::string& q) {
    probe::Reply r = s->Do("GET", "/api/v1/enrichment/logs/" + q, h);
    EXPECT_EQ(r.status, 200) << q << ": " << r.body;
    return json::parse(r.body, nullptr, false)["logs"].size();
  };
  EXPECT_EQ(count(""), 3u);
  EXPECT_EQ(count("?status=error"), 1u);
  EXPECT_EQ(count("?status=success&source=whois"), 1u);
  EXPECT_EQ(count("?source=nothing"), 0u);
  // A limit that is not a number, or is 0, falls back to the default instead of failing or
  // returning nothing; only a negative one is refused. With three rows, the 10000 case shows that
  // a large limit is accepted, not whether it is capped.
  EXPECT_EQ(count("?limit=abc"), 3u);
  EXPECT_EQ(count("?limit=0"), 3u);
  EXPECT_EQ(count("?limit=2"), 2u);
  EXPECT_EQ(count("?limit=10000"), 3u);
  Expect(*s, h,
         {{"GET", "/api/v1/enrichment/logs/?status=bad", "", 400, "status must be success or error"},
          {"GET", "/api/v1/enrichment/logs/?limit=-1", "", 400, "limit must be positive"}});
  nlohmann::ordered_json first = nlohmann::ordered_json::parse(s->Do("GET", "/api/v1/enrichment/logs/?status=error", h).body);
  EXPECT_EQ(KeyOrder(first["logs"][0]), (std::vector<std::string>{"id", "node_id", "source", "ioc_value", "ioc_kind",
                                                                   "status", "error_message", "malicious", "suspicious",
                                                                   "fetched_at"}));
  EXPECT_EQ(first["logs"][0]["node_id"], id);
}

TEST_P(EnrichmentE2E, BulkRuns) {
  auto s = Start();
  auto h = SignIn(*s);
  Settings(*s, h, {{"enrichment_enabled", true}, {"disabled_bundled", {"whois", "passivedns"}}});
  const std::string a = Node(*s, h, Nbi("192.0.2.21"));
  const std::string b = Node(*s, h, Nbi("192.0.2.22"));
  json many = json::array();
  // The same id 501 times: the batch limit counts entries, not distinct nodes.
  for (int i = 0; i < 501; ++i) many.push_back(a);
  json five_hundred = many;
  five_hundred.erase(five_hundred.begin());
  // One bad id between two good ones refuses the whole batch, so the ids are checked before any
  // run starts. For the empty body the expected text is taken from a live answer, so that case
  // pins only the status and that the text is repeatable.
  Expect(*s, h,
         {{"POST", "/api/v1/enrichment/bulk/", "{}", 400, "node_ids is required"},
          {"POST", "/api/v1/enrichment/bulk/", R"({"node_ids":[]})", 400, "node_ids is required"},
          {"POST", "/api/v1/enrichment/bulk/", json{{"node_ids", many}}.dump(), 400,
           "node_ids exceeds the 500-node batch limit"},
          {"POST", "/api/v1/enrichment/bulk/", json{{"node_ids", {a, "bad-id", b}}}.dump(), 400, "invalid node id: bad-id"},
          {"POST", "/api/v1/enrichment/bulk/", "", 400, ErrorText(s->Do("POST", "/api/v1/enrichment/bulk/", h, ""))}});
  EXPECT_TRUE(fake_.Requests().empty());  // no run started
  // The repeated id is not merged: three are queued, and the fake sees three lookups. The 202
  // comes before the runs are done, hence the waits below.
  probe::Reply q = s->Do("POST", "/api/v1/enrichment/bulk/", h, json{{"node_ids", {a, b, a}}}.dump());
  EXPECT_EQ(q.status, 202) << q.body;
  EXPECT_EQ(q.body, R"({"queued":3})");
  EXPECT_TRUE(Eventually([&] { return fake_.RequestsTo("/json/").size() == 3; }));
  // A lookup reaching the fake does not mean its result is on the node yet, so the audit rows are
  // awaited before node b is read.
  EXPECT_TRUE(Eventually([&] {
    return s->Sql("SELECT count(*) FROM audit_logs WHERE action = 'enrich'") == "3";
  }));
  EXPECT_EQ(GetNode(*s, h, b)["properties"]["ip-api_city"], "Testville");
}

TEST_P(EnrichmentE2E, LoopbackRefusedWithoutTheOperatorsRanges) {
  auto s = Start(false);
  auto h = SignIn(*s);
  Settings(*s, h, {{"enrichment_enabled", true}, {"disabled_bundled", {"whois", "passivedns"}}});
  const std::string id = Node(*s, h, Nbi("192.0.2.1"));
  probe::Reply r = s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"results":null})");
  // The refusal comes before any request is sent, so the fake has recorded nothing.
  EXPECT_TRUE(fake_.Requests().empty());
  std::string err = s->Sql("SELECT error_message FROM enrichments WHERE source = 'ip-api'");
  EXPECT_TRUE(err.starts_with("ip-api: fetch failed: ")) << err;
  // The plug-in meets the fetcher's own refusal, not the guard's reason.
  EXPECT_TRUE(err.ends_with("ssrf guard: refusing to connect to 127.0.0.1")) << err;
  // The stored message must not name the operator's option.
  EXPECT_EQ(err.find("outbound-allow-cidrs"), std::string::npos) << err;
}

TEST_P(EnrichmentE2E, TenantPluginKeysAndFaults) {
  auto s = Start();
  auto h = SignIn(*s);
  Settings(*s, h, {{"enrichment_enabled", true}, {"disabled_bundled", {"whois", "passivedns"}}});
  const std::string tenant = s->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  // A tenant's plug-in named so that one of its keys would land on the node's hash_type.
  const std::string yes = s->backend() == "postgres" ? "true" : "1";
  // Doubled quotes become single quotes inside the Lua text, and the escaped double quotes survive
  // the shell to form the JSON list. The name "hash" and the data key "type" would combine to
  // hash_type, while "ok" gives the harmless hash_ok.
  const std::string out = s->Sql(
      "INSERT INTO tenant_plugins (id, created_at, updated_at, name, kind, lang, source, entrypoint, supports, enabled, "
      "tenant_plugin_tenant) VALUES ('5d1c1c1e-5555-4c1c-8c1c-000000000005', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z', 'hash', 'enrichment', 'lua', 'function check(i) return {summary = i.value, "
      "data = {type = ''x'', ok = ''y''}} end', 'check', '[\\\"ip\\\"]', " + yes + ", '" + tenant + "')");
  EXPECT_TRUE(out.empty() || out.starts_with("INSERT")) << out;
  const std::string id = Node(*s, h, Nbi("192.0.2.31"));
  probe::Reply r = s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h);
  ASSERT_EQ(r.status, 200) << r.body;
  json res = json::parse(r.body)["results"];
  // The two results are ip-api and the plug-in, as the other keyless sources are disabled.
  ASSERT_EQ(res.size(), 2u) << r.body;
  EXPECT_EQ(res[1]["source"], "hash");  // the tenant's own after the built-ins
  json n = GetNode(*s, h, id);
  EXPECT_EQ(n["properties"]["hash_summary"], "192.0.2.31");
  EXPECT_EQ(n["properties"]["hash_ok"], "y");
  // Only the clashing key is dropped, with a log entry; the plug-in's other keys still land.
  EXPECT_FALSE(n["properties"].contains("hash_type"));
  EXPECT_NE((s->process().Stdout() + s->process().Stderr()).find("enrichment: key skipped"), std::string::npos);

  // A merge that cannot be written, and a database that cannot be read.
  RefuseWrites(*s, "no_node_updates", "UPDATE", "graph_nodes", "node updates refused");
  ExpectServerError(*s, s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h), 500, "failed to update node",
                    "node updates refused");
  // This must come last: without the table the settings cannot be read, so a run fails before it
  // reaches the merge tested above. The error text changes accordingly.
  s->Sql("DROP TABLE tenant_enrichment_configs");
  ExpectServerError(*s, s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h), 500, "enrichment failed",
                    "tenant_enrichment_configs");
}

// These strings reach the tests through GetParam, and BackendServer compares them literally to
// choose its arguments and SQL client.
INSTANTIATE_TEST_SUITE_P(Backends, EnrichmentE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
