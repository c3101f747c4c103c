// The vulnerability routes end to end on both databases: sync from the NVD
// feed and from the API (pacing, keys, paging), the CISA marks and outage
// note, NVD failures, the schema merge, the linking of reported CVEs, the
// matching with its bases, confidences and notices, and the product cut.
#include "e2e_session.h"
#include "fake_inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include <regex>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Builds one cpeMatch entry. The upper bound is added only when given: an absent key means no
// version limit, while an empty string would be a limit of its own. Crit(cpe, "2.4.51") covers
// 2.4.50 but not 2.4.51 itself.
json Crit(const std::string& cpe, const std::string& end_excl = "") {
  json c{{"vulnerable", true}, {"criteria", cpe}};
  if (!end_excl.empty()) c["versionEndExcluding"] = end_excl;
  return c;
}

// Wraps the values in the record layout of the NVD API, used here for the feed and for the API
// alike. `criteria` goes in unchanged as cpeMatch, so it must already be an array; callers wrap a
// single entry in json::array(), since braces around one json value may just copy it. The
// description has two sentences because the title is expected to be the first one only.
json Cve(const std::string& id, const std::string& severity, double score, const json& criteria) {
  return {{"cve",
           {{"id", id},
            {"published", "2024-01-02T03:04:05.000"},
            {"descriptions", {{{"lang", "en"}, {"value", id + " lets attackers in. More."}}}},
            {"metrics", {{"cvssMetricV31", {{{"type", "Primary"}, {"cvssData", {{"baseScore", score}, {"baseSeverity", severity}, {"vectorString", "CVSS:3.1/AV:N"}}}}}}}},
            {"weaknesses", {{{"description", {{{"lang", "en"}, {"value", "CWE-22"}}}}}}},
            {"configurations", {{{"nodes", {{{"operator", "OR"}, {"cpeMatch", criteria}}}}}}}}}};
}

// One entry, for CVE-2024-1, so a second CVE in the same sync shows what an unlisted record looks
// like. The date has no time; it is expected back as midnight UTC.
json Catalog() {
  return {{"catalogVersion", "2024.01.01"},
          {"vulnerabilities",
           {{{"cveID", "CVE-2024-1"}, {"dateAdded", "2024-03-15"}, {"requiredAction", "Apply updates."},
             {"knownRansomwareCampaignUse", "Known"}}}}};
}

// Gives each test its own fake upstream and its own server on the database under test. Only the
// CISA answer is set here; a test sets the feed or the API before it calls a route that reads
// them.
class VulnsE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to be
    // asked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fake_.ready());
    fake_.Set("cisa", {{"catalog", Catalog()}});
    // The lambda joins the fake's flags to the fixed one, so that the server reads the fake
    // instead of the public services. The fake must be ready by now, as its address is part of
    // those flags.
    s_ = std::make_unique<BackendServer>(GetParam(), [&] {
      std::vector<std::string> args = {"--test"};
      for (auto& f : fake_.Flags()) args.push_back(f);
      return args;
    }());
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
  }
  // Sends as the administrator. With the default the body is empty, which the routes accept as a
  // request without options.
  probe::Reply Post(const std::string& path, const std::string& body = "") {
    return s_->Do("POST", "/api/v1" + path, admin_, body);
  }
  // Reads one property straight from the stored node, past the API. The id is compared exactly, so
  // it must be given in the case in which it is stored; a property that is not set reads as an
  // empty string.
  std::string Vuln(const std::string& id, const std::string& prop) {
    const bool pg = GetParam() == "postgres";
    auto p = [&](const std::string& k) {
      // The databases render a JSON true differently: ->> gives the text "true", json_extract
      // gives 1. Tests that read a flag expect one or the other.
      return pg ? "properties ->> '" + k + "'" : "json_extract(properties, '$." + k + "')";
    };
    return s_->Sql("SELECT " + p(prop) + " FROM graph_nodes WHERE type_name = 'vulnerability' AND " + p("cve_id") +
                   " = '" + id + "'");
  }
  // Declared before the server, so it is destroyed after it: members go in reverse order, and the
  // server never outlives the fake it calls.
  FakeInventory fake_;
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
};

// The steps build on each other in one database: two records come from the feed, two more from the
// API, and the failures at the end must leave those four alone.
TEST_P(VulnsE2E, SyncFromTheFeedAndTheApiWithKevAndFailures) {
  const json apache = Crit("cpe:2.3:a:apache:http_server:2.4.49:*:*:*:*:*:*:*");
  // The second id is sent in lower case. It must be stored in upper case, while its link keeps the
  // spelling that was sent.
  fake_.Set("feed", {{"document", {{"vulnerabilities", {Cve("CVE-2024-1", "CRITICAL", 9.8, json::array({apache})),
                                                        Cve("cve-2024-2", "HIGH", 7.5, json::array())}}}}});
  // Without since_hours the sync reads the modified feed and not the API.
  probe::Reply first = Post("/vulnfeed/sync");
  ASSERT_EQ(first.status, 200) << first.body;
  // The whole text is compared, which also fixes the order of the keys and the difference between
  // a null and an empty list of warnings.
  EXPECT_EQ(first.body,
            R"({"source":"modified-feed","records_fetched":2,"created":2,"updated":0,"schema_activated":true,)"
            R"("warnings":["KEV catalog 2024.01.01 applied"]})");
  // A second active version would add a line to the result and fail the pattern, so this also
  // shows that just one is active.
  const std::string version = s_->Sql("SELECT version FROM graph_schema_versions WHERE schema_status = 'active'");
  EXPECT_TRUE(std::regex_match(version, std::regex("vulnfeed-[0-9]{14}"))) << version;
  const bool pg = GetParam() == "postgres";
  EXPECT_EQ(Vuln("CVE-2024-1", "kev_listed"), pg ? "true" : "1");
  EXPECT_EQ(Vuln("CVE-2024-1", "ransomware_campaign_use"), pg ? "true" : "1");
  EXPECT_EQ(Vuln("CVE-2024-1", "kev_date_added"), "2024-03-15T00:00:00Z");
  EXPECT_EQ(Vuln("CVE-2024-1", "cvss_score"), "9.8");
  // The description "CVE-2024-1 lets attackers in. More." is cut before its first full stop.
  EXPECT_EQ(Vuln("CVE-2024-1", "title"), "CVE-2024-1 lets attackers in");
  EXPECT_EQ(Vuln("CVE-2024-1", "disclosed"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(Vuln("CVE-2024-2", "url"), "https://nvd.nist.gov/vuln/detail/cve-2024-2");
  // Not listed means that no value is stored; a stored false would read as "false" or 0.
  EXPECT_EQ(Vuln("CVE-2024-2", "kev_listed"), "");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'vulnerability' AND tlp = 'green' AND "
                    "source_system = 'feed_poller'"),
            "2");

  // Again without the catalog: refreshed, the KEV marks kept, no new version.
  probe::Reply again = Post("/vulnfeed/sync", R"({"skip_kev":true})");
  // The same two ids are found again and refreshed, not added twice. With the catalog skipped
  // there is nothing to report, so warnings is null.
  EXPECT_EQ(again.body,
            R"({"source":"modified-feed","records_fetched":2,"created":0,"updated":2,"schema_activated":false,)"
            R"("warnings":null})");
  EXPECT_EQ(Vuln("CVE-2024-1", "kev_listed"), pg ? "true" : "1");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_schema_versions"), "1");
  EXPECT_TRUE(fake_.Requests("/nvd/api").empty()) << "the feed is read without the API";

  // A CISA outage does not fail the sync: the records are still updated and the error is passed on
  // as a warning.
  fake_.Set("cisa", {{"status", 503}});
  json outage = json::parse(Post("/vulnfeed/sync").body);
  EXPECT_EQ(outage["warnings"], json({"CISA KEV unavailable, exploitation flags not applied: KEV catalog: 503 Service Unavailable"}));
  EXPECT_EQ(outage["updated"], 2);

  // Bodies are read strictly. A body of blanks is refused although an empty one is accepted, and
  // so is a value of the wrong type.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/vulnfeed/sync", R"({"nope":1})", 400,
           "unknown field \"nope\" — this endpoint does not accept it; it would previously have been ignored silently"},
          {"POST", "/api/v1/vulnfeed/match", "   ", 400, "invalid request body"},
          {"POST", "/api/v1/vulnfeed/link", R"({"enrich":"yes"})", 400, "invalid request body"}});

  // The API: two pages of one record, paced 0.7 s apart with a key.
  fake_.Set("nvd", {{"page_size", 1}, {"vulnerabilities", {Cve("CVE-2024-3", "LOW", 2, json::array()),
                                                           Cve("CVE-2024-4", "MEDIUM", 5, json::array())}}});
  // The pacing spaces the starts of the calls; the second cannot start before
  // 0.7 s after the first, which started after the sync was asked for.
  const auto asked = std::chrono::steady_clock::now();
  // since_hours turns the sync to the API. The schema was activated by the first sync, so
  // schema_activated is false this time.
  probe::Reply api = Post("/vulnfeed/sync", R"({"since_hours":24,"api_key":"nvd-key-1","skip_kev":true})");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(api.body,
            R"({"source":"api","records_fetched":2,"created":2,"updated":0,"schema_activated":false,"warnings":null})");
  auto calls = fake_.Requests("/nvd/api");
  ASSERT_EQ(calls.size(), 2u);
  // The key travels in a header and does not appear in the query checked below.
  EXPECT_EQ(calls[0]["headers"]["apiKey"], "nvd-key-1");
  const std::string q0 = calls[0]["query"], q1 = calls[1]["query"];
  // The parameters are in alphabetical order, the colons of the times are escaped and the
  // milliseconds are written out. The pattern must match the whole query, so an extra parameter
  // would fail it.
  EXPECT_TRUE(std::regex_match(q0, std::regex("lastModEndDate=[0-9-]+T[0-9]{2}%3A[0-9]{2}%3A[0-9]{2}\\.[0-9]{3}&"
                                              "lastModStartDate=[^&]+&resultsPerPage=2000&startIndex=0")))
      << q0;
  // The next start is moved on by the records received, not by the page size asked for: 0 + 1 = 1,
  // although 2000 were requested.
  EXPECT_NE(q1.find("startIndex=1"), std::string::npos) << q1;
  EXPECT_GE(took, 0.7);

  // NVD failures answer 502; the sync names its source.
  fake_.Set("nvd", {{"status", 503}});
  probe::Reply down = Post("/vulnfeed/sync", R"({"since_hours":1})");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, R"({"error":"NVD API: 503 Service Unavailable","source":"api"})");
  // The match route reports the same upstream error, but without the source that the sync adds.
  probe::Reply down_match = Post("/vulnfeed/match", R"({"since_hours":1})");
  EXPECT_EQ(down_match.status, 502);
  EXPECT_EQ(down_match.body, R"({"error":"NVD API: 503 Service Unavailable"})");
  fake_.Set("nvd", {{"status", 429}});
  EXPECT_EQ(ErrorText(Post("/vulnfeed/sync", R"({"since_hours":1})")),
            "NVD API 429 Too Many Requests — rate limited. Without an API key the limit is 5 requests/30s; request a "
            "free key at https://nvd.nist.gov/developers/request-an-api-key");
  // Back to a request without since_hours, so it is the feed that fails, and the message carries
  // the address that was tried.
  fake_.Set("feed", {{"status", 404}});
  probe::Reply gone = Post("/vulnfeed/sync");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(json::parse(gone.body)["error"], "NVD feed " + fake_.URL() + "/nvd/feed.json.gz: 404 Not Found");
  EXPECT_EQ(json::parse(gone.body)["source"], "modified-feed");
  // The download itself succeeds here; the error comes from unpacking it.
  fake_.Set("feed", {{"raw", "not gzip at all"}});
  EXPECT_EQ(ErrorText(Post("/vulnfeed/sync")), "decompressing NVD feed: gzip: invalid header");
  // Two from the feed and two from the API: no failed sync added or removed a record.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'vulnerability'"), "4");
}

// One inventory is carried through linking, enriching and matching, so the later counts include
// what the earlier steps stored.
TEST_P(VulnsE2E, LinkReportedCvesThenMatchTheInventory) {
  // Host a names CVE-2024-1 twice, once in lower case with blanks around it. Of the three products
  // only http_server has a CPE, openssl lacks a vendor too, and HTTP_Server differs from the first
  // in case and version.
  const json inventory = {
      {"source", "script"},
      {"assets",
       {{{"hostname", "a"},
         {"cves", {"CVE-2024-1", " cve-2024-1 ", "CVE-2024-9"}},
         {"products",
          {{{"name", "http_server"}, {"vendor", "Apache"}, {"version", "2.4.49"},
            {"cpe", "cpe:2.3:a:apache:http_server:2.4.49:*:*:*:*:*:*:*"}},
           {{"name", "openssl"}, {"version", "1.1.1k"}}}}},
        {{"hostname", "b"},
         {"cves", {"CVE-2024-1"}},
         {"products", {{{"name", "HTTP_Server"}, {"vendor", "Apache"}, {"version", "2.4.52"}}}}}}}};
  ASSERT_EQ(Post("/inventory/import", inventory.dump()).status, 200);
  probe::Reply link = Post("/vulnfeed/link", R"({"enrich":false,"api_key":"unused"})");
  ASSERT_EQ(link.status, 200) << link.body;
  // There are four mentions of two CVEs. Three give new edges, a to 1, a to 9 and b to 1; the
  // repeated mention on a finds its edge already there.
  EXPECT_EQ(link.body,
            R"({"systems_scanned":2,"distinct_cves":2,"vulns_created":2,"edges_created":3,"edges_existing":1})");
  // With enrich off the key is accepted but no look-up is made.
  EXPECT_TRUE(fake_.Requests("/nvd/api").empty());
  EXPECT_EQ(Vuln("CVE-2024-9", "title"), "");
  EXPECT_EQ(Post("/vulnfeed/link").body,
            R"({"systems_scanned":2,"distinct_cves":2,"vulns_created":0,"edges_created":0,"edges_existing":4})");

  // With the look-up: a CVE NVD knows gets its record, another only its id.
  fake_.Set("nvd", {{"vulnerabilities", {Cve("CVE-2024-5", "HIGH", 8.1, json::array())}}});
  ASSERT_EQ(Post("/inventory/import", json({{"source", "script"},
                                            {"assets", {{{"hostname", "c"}, {"cves", {"CVE-2024-5", "CVE-2024-6"}}}}}})
                                           .dump())
                .status,
            200);
  // Both CVEs count as created, the unknown one as a bare id, and its missing record is only a
  // warning.
  json enriched = json::parse(Post("/vulnfeed/link", R"({"enrich":true,"api_key":"k"})").body);
  EXPECT_EQ(enriched["vulns_created"], 2);
  EXPECT_EQ(enriched["warnings"], json({"CVE-2024-6: no feed record; created with id only"}));
  EXPECT_EQ(Vuln("CVE-2024-5", "severity"), "high");
  // Three edges from the first link and two from host c.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'exposes'"), "5");

  // Matching: exact and range with CPE, names without, any version.
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000e3", "second@example.com");
  // Version 2.4.49 is below 2.4.51 and also equals the exact entry; 2.4.52 meets neither, so
  // HTTP_Server is left out of CVE-2024-1. 1.1.1k is below 1.1.1l. CVE-2024-8 has no version
  // limit, and CVE-2024-10 is about a product nobody has.
  fake_.Set("feed", {{"document",
                      {{"vulnerabilities",
                        {Cve("CVE-2024-1", "CRITICAL", 9.8,
                             {Crit("cpe:2.3:a:apache:http_server:*:*:*:*:*:*:*:*", "2.4.51"),
                              Crit("cpe:2.3:a:apache:http_server:2.4.49:*:*:*:*:*:*:*")}),
                         Cve("CVE-2024-2", "HIGH", 7.5, json::array({Crit("cpe:2.3:a:*:openssl:*:*:*:*:*:*:*:*", "1.1.1l")})),
                         Cve("CVE-2024-8", "MEDIUM", 5.0, json::array({Crit("cpe:2.3:a:apache:http_server:*:*:*:*:*:*:*:*")})),
                         Cve("CVE-2024-10", "LOW", 3.0, json::array({Crit("cpe:2.3:a:google:chrome:1:*:*:*:*:*:*:*")}))}}}}});
  probe::Reply match = Post("/vulnfeed/match");
  ASSERT_EQ(match.status, 200) << match.body;
  // Only CVE-2024-2 and CVE-2024-8 are created: CVE-2024-1 exists since the linking, and a record
  // without a match is not stored.
  EXPECT_EQ(match.body,
            R"({"products_indexed":3,"records_checked":4,"matches_found":4,"edges_created":4,"edges_existing":0,)"
            R"("vulns_created":2,"notified":2,"warnings":["KEV catalog 2024.01.01 applied"]})");
  const bool pg = GetParam() == "postgres";
  const std::string basis = pg ? "(e.properties ->> 'match_basis')" : "json_extract(e.properties, '$.match_basis')";
  const std::string cve = pg ? "(v.properties ->> 'cve_id')" : "json_extract(v.properties, '$.cve_id')";
  const std::string name = pg ? "(p.properties ->> 'name')" : "json_extract(p.properties, '$.name')";
  // The product is at the outbound column and the vulnerability at the inbound one. CVE-2024-1
  // fits by two entries but gets one edge, with the exact basis. The same cpe-product basis counts
  // as moderate for the product with a CPE and low for the one without.
  EXPECT_EQ(s_->Sql("SELECT " + name + " || ' ' || " + cve + " || ' ' || " + basis + " || ' ' || e.confidence FROM "
                    "graph_edges e JOIN graph_nodes p ON p.id = e.graph_node_outbound_edges JOIN graph_nodes v ON v.id = "
                    "e.graph_node_inbound_edges WHERE e.type_name = 'affected_by' ORDER BY 1"),
            "HTTP_Server CVE-2024-8 cpe-product low\n"
            "http_server CVE-2024-1 cpe-exact high\n"
            "http_server CVE-2024-8 cpe-product moderate\n"
            "openssl CVE-2024-2 name-version low");
  // One for each of the two operators, not one for each match.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM notifications WHERE kind = 'vuln_exposure' AND category = 'action'"), "2");
  // Four matches share one message: it names one and counts the other three. DISTINCT yields a
  // single line, so both operators get the same text.
  EXPECT_EQ(s_->Sql("SELECT DISTINCT message FROM notifications WHERE kind = 'vuln_exposure'"),
            "CVE-2024-1 affects Apache http_server 2.4.49 (critical) — known exploited and 3 more");

  // Again: nothing new, nobody told.
  EXPECT_EQ(Post("/vulnfeed/match", R"({"skip_kev":true})").body,
            R"({"products_indexed":3,"records_checked":4,"matches_found":4,"edges_created":0,"edges_existing":4,)"
            R"("vulns_created":0,"notified":0})");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM notifications WHERE kind = 'vuln_exposure'"), "2");
}

// Uses 50001 products, one more than a pass covers, so that exactly one is left out.
TEST_P(VulnsE2E, MatchingCoversAtMostFiftyThousandProducts) {
  const std::string tenant = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  const bool pg = GetParam() == "postgres";
  // Both variants number the rows and put the number into the id and the name, which keeps the ids
  // unique. The selected columns must stay in the order of the column list in the INSERT below.
  // The recursion stops at 50001 because its last step starts from 50000.
  const std::string rows =
      pg ? "SELECT ('00000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, now(), now(), 'red', false, "
           "'software_product', jsonb_build_object('name', 'p' || g), false, '" + tenant + "'::uuid FROM generate_series(1, 50001) g"
         : "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 50001) SELECT "
           "printf('00000000-0000-4000-8000-%012d', n), '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'red', 0, "
           "'software_product', json_object('name', 'p' || n), 0, '" + tenant + "' FROM g";
  const std::string out = s_->Sql("INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, "
                                  "properties, draft, graph_node_org) " + rows);
  // Checked first, because with one row fewer the limit would not be reached and the test would
  // show nothing.
  ASSERT_EQ(s_->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'software_product'"), "50001") << out;
  // No product is called "nothing", as the names are p1 to p50001, so the pass ends without a
  // match.
  fake_.Set("feed", {{"document", {{"vulnerabilities", {Cve("CVE-2024-1", "HIGH", 7, json::array({Crit("cpe:2.3:a:x:nothing:1:*:*:*:*:*:*:*")}))}}}}});
  EXPECT_EQ(Post("/vulnfeed/match", R"({"skip_kev":true})").body,
            R"({"products_indexed":50000,"records_checked":1,"matches_found":0,"edges_created":0,"edges_existing":0,)"
            R"("vulns_created":0,"notified":0,"truncated":true,)"
            R"("warnings":["inventory exceeds 50000 products; this pass covered the first 50000 only"]})");
  // The database is new for this test, so 0 means that the pass itself activated nothing.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_schema_versions"), "0") << "no match leaves the schema alone";
}

// Runs each test once for each database. The value also ends the test's name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, VulnsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
