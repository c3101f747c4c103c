// The intelligence feeds end to end on both databases: the five routes with
// their defaults, clamps and refusals; each poller against the fake feeds
// (mapping, clustering, refused keys, answers of another status, the URLhaus
// cut, oversized answers); TAXII paging, its window, its credentials, its
// page bound and the address guard; the worker's scheduled pass.
#include "e2e_session.h"
#include "fake_feeds.h"
#include "org_e2e_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace nq::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One fake of all the feeds per test; the server under test is made by Start and owned by the test
// body. The body's locals are destroyed before the fixture, so the server stops while the fake is
// still there to answer it.
class FeedsE2E : public BackendTest {
 protected:
  // A skip or a fatal failure in the base class ends that function only. It has to be asked for
  // here, or the fake would be checked for a test that is not going to run.
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(feeds_.ready());
  }
  // The fake's flags point the server's feeds at it, and those of the caller come after them.
  // Readiness is checked with EXPECT because the function returns a value, which rules out ASSERT.
  std::unique_ptr<BackendServer> Start(std::vector<std::string> extra = {}, Env env = {}) {
    std::vector<std::string> args = {"--test"};
    for (auto& f : feeds_.Flags()) args.push_back(f);
    for (auto& e : extra) args.push_back(e);
    auto s = std::make_unique<BackendServer>(GetParam(), args, std::move(env));
    EXPECT_TRUE(s->ready()) << s->process().Stderr();
    return s;
  }
  // The administrator's tenant, needed for rows written directly by SQL and for the worker's log
  // lines.
  static std::string Tenant(const BackendServer& s) {
    return s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  }
  // Sends a partial change: settings not named keep their value. Returns the settings as answered
  // after it.
  static json Put(const BackendServer& s, const probe::Headers& h, const json& patch) {
    probe::Reply r = s.Do("PUT", "/api/v1/feeds/config/", h, patch.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Runs one feed and returns its result without the duration, which differs from run to run, so a
  // test can compare the whole object. A poll that fails at the remote end is answered with 200 as
  // well and tells of the failure in its result; a feed that is not configured gets 400 and is
  // tested through Expect instead.
  static json Poll(const BackendServer& s, const probe::Headers& h, const std::string& feed) {
    probe::Reply r = s.Do("POST", "/api/v1/feeds/poll/" + feed + "/", h);
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    if (j.is_object()) j.erase("duration");
    return j;
  }
  // The tenant's nodes of a type, by value.
  static std::string Values(const BackendServer& s, const std::string& type) {
    // The databases read a JSON member with different syntax. Sorting by the value gives both the
    // same text, one value per line.
    const bool pg = s.backend() == "postgres";
    const std::string v = pg ? "properties ->> 'value'" : "json_extract(properties, '$.value')";
    return s.Sql("SELECT " + v + " FROM graph_nodes WHERE type_name = '" + type + "' ORDER BY 1");
  }
  // The fake notes with each request what it found wrong in it. Called at the end of a test, this
  // covers all the requests made until then.
  void NoProblems() {
    for (const auto& r : feeds_.Control("requests")) EXPECT_TRUE(r["problems"].empty()) << r.dump();
  }
  FakeFeeds feeds_;
};

TEST_P(FeedsE2E, RoutesDefaultsClampsAndRefusals) {
  auto s = Start();
  auto admin = SignIn(*s);
  const std::string tenant = Tenant(*s);

  // A tenant without settings: a poll of all feeds answers null and creates nothing.
  probe::Reply none = s->Do("POST", "/api/v1/feeds/poll/", admin);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"results":null})");
  // Counted before the first read of the settings, since that read creates the row.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_feed_configs"), "0");

  probe::Reply first = s->Do("GET", "/api/v1/feeds/config/", admin);
  ASSERT_EQ(first.status, 200) << first.body;
  // Compared as text, so the order of the keys counts too. The key-based feeds start enabled but
  // not configured, TAXII starts disabled, and the switch for the whole starts off.
  EXPECT_EQ(first.body,
            R"({"feeds_enabled":false,"feed_poll_interval_min":60,"threatfox_configured":false,"threatfox_enabled":true,)"
            R"("urlhaus_configured":false,"urlhaus_enabled":true,"malwarebazaar_configured":false,)"
            R"("malwarebazaar_enabled":true,"otx_configured":false,"otx_enabled":true,"taxii_configured":false,)"
            R"("taxii_enabled":false,"taxii_server_url":"","taxii_collection":"","taxii_auth_type":"",)"
            R"("feed_last_poll_at":null})");
  (void)s->Do("GET", "/api/v1/feeds/config/", admin);
  // The second read found the row of the first and added none.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_feed_configs"), "1");

  // The interval is cut to 1 to 1440 minutes: 0 and -5 become 1, and 1441 becomes 1440. The order
  // of the pairs matters, as the last leaves 30 stored, which the empty change below must find
  // unaltered.
  for (auto [given, stored] : std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {1441, 1440}, {1440, 1440}, {30, 30}}) {
    EXPECT_EQ(Put(*s, admin, {{"feed_poll_interval_min", given}})["feed_poll_interval_min"], stored) << given;
  }
  // Secrets are answered only as set or not, and stored sealed.
  json v = Put(*s, admin, {{"threatfox_api_key", "tf-secret-key-1"}, {"taxii_credential", "user:pw-secret-2"},
                           {"otx_enabled", false}});
  EXPECT_EQ(v["threatfox_configured"], true);
  EXPECT_EQ(v["otx_enabled"], false);
  EXPECT_EQ(v["urlhaus_enabled"], true);
  // Both values just stored contain the word "secret", so one search covers them.
  EXPECT_EQ(v.dump().find("secret"), std::string::npos);
  // Joining with || gives NULL when either side is NULL; both columns were filled by the call
  // above.
  const std::string stored = s->Sql("SELECT threatfox_api_key || ' ' || taxii_credential FROM tenant_feed_configs");
  EXPECT_EQ(stored.find("tf-secret-key-1"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("pw-secret-2"), std::string::npos) << stored;
  // Neither value may show up in what the process prints, either.
  const std::string logged = s->process().Stdout() + s->process().Stderr();
  EXPECT_EQ(logged.find("tf-secret-key-1"), std::string::npos);
  EXPECT_EQ(logged.find("pw-secret-2"), std::string::npos);
  EXPECT_EQ(Put(*s, admin, json::object())["feed_poll_interval_min"], 30);
  // An empty string removes the key. The refusal table below depends on it, as it expects
  // ThreatFox to be without one.
  EXPECT_EQ(Put(*s, admin, {{"threatfox_api_key", ""}})["threatfox_configured"], false);

  // Feed names are matched with their case, so "ThreatFox" is as unknown as "whois". For a known
  // feed the missing setting is named in the answer.
  Expect(*s, admin,
         {
             {"POST", "/api/v1/feeds/poll/taxii/", "", 400, "TAXII server URL not configured"},
             {"POST", "/api/v1/feeds/poll/threatfox/", "", 400, "ThreatFox Auth-Key not configured"},
             {"POST", "/api/v1/feeds/poll/alienvault_otx/", "", 400, "OTX API key not configured"},
             {"POST", "/api/v1/feeds/poll/whois/", "", 400, "unknown feed: whois"},
             {"POST", "/api/v1/feeds/poll/ThreatFox/", "", 400, "unknown feed: ThreatFox"},
             {"GET", "/api/v1/feeds/logs/?limit=-1", "", 400, "limit must be positive"},
             {"GET", "/api/v1/feeds/logs/?status=Success", "", 400, "status must be success, partial, or error"},
             // Keys and the credential travel in header lines: no control characters.
             {"PUT", "/api/v1/feeds/config/", R"({"threatfox_api_key":"k\r\nX-Injected: 1"})", 400,
              "threatfox_api_key must not contain control characters"},
             {"PUT", "/api/v1/feeds/config/", R"({"taxii_auth_type":"bearer","taxii_credential":"t\nX: 1"})", 400,
              "taxii_credential must not contain control characters"},
             {"PUT", "/api/v1/feeds/config/", R"({"alienvault_otx_api_key":"k\u0007"})", 400,
              "alienvault_otx_api_key must not contain control characters"},
         });
  // The refused body also held a valid authentication type. That it was not stored shows that a
  // change is taken as a whole or not at all.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_feed_configs WHERE taxii_auth_type = 'bearer'"), "0");
  // An unknown key, a value of the wrong type, and a body that is no object.
  for (const char* bad : {R"({"nope":1})", R"({"feeds_enabled":"yes"})", "[1]"}) {
    probe::Reply r = s->Do("PUT", "/api/v1/feeds/config/", admin, bad);
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
  }
  // The command-line output of a false boolean differs: "f" on PostgreSQL, "0" on SQLite.
  EXPECT_EQ(s->Sql("SELECT feeds_enabled FROM tenant_feed_configs"), s->backend() == "postgres" ? "f" : "0");
  EXPECT_EQ(s->Do("POST", "/api/v1/feeds/poll/", admin).body, R"({"results":null})") << "feeds are off";
  // The polls refused above left no log row. The table is therefore empty before the rows of the
  // next step, whose count is exact.
  EXPECT_EQ(s->Do("GET", "/api/v1/feeds/logs/", admin).body, R"({"logs":[]})");

  // The log list: newest first, filters, the limit's default and cap.
  const bool pg = s->backend() == "postgres";
  // 510 rows one second apart, ten more than the largest answer. Each third one is a TAXII error,
  // which makes 170, and the other 340 are URLhaus successes. SQLite has no generator for series
  // or ids used here, so a recursive query counts and the ids are put together from random hex
  // digits in the shape of a UUID.
  const std::string gen = pg ? "SELECT gen_random_uuid(), now() - (g || ' seconds')::interval, "
                               "CASE WHEN g % 3 = 0 THEN 'taxii' ELSE 'urlhaus' END, "
                               "CASE WHEN g % 3 = 0 THEN 'error' ELSE 'success' END, 0, 0, 0, NULL, 0, 'manual', '" +
                                   tenant + "' FROM generate_series(1, 510) g"
                             : "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 510) "
                               "SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || "
                               "substr(hex(randomblob(2)), 2) || '-8' || substr(hex(randomblob(2)), 2) || '-' || "
                               "hex(randomblob(6))), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || n || ' seconds'), "
                               "CASE WHEN n % 3 = 0 THEN 'taxii' ELSE 'urlhaus' END, "
                               "CASE WHEN n % 3 = 0 THEN 'error' ELSE 'success' END, 0, 0, 0, NULL, 0, 'manual', '" +
                                   tenant + "' FROM g";
  // The column list follows the order of the values in both variants of the query above; the two
  // must be changed together.
  const std::string out = s->Sql("INSERT INTO feed_ingest_logs (id, created_at, feed, status, ingested, skipped, "
                                 "errors, error_message, duration_ms, trigger, feed_ingest_log_org) " + gen);
  ASSERT_EQ(s->Sql("SELECT count(*) FROM feed_ingest_logs"), "510") << out;
  struct Page {
    std::string query;
    size_t rows;
  };
  // A missing, zero or non-numeric limit gives the default of 200, and 1000 is cut to 500. The
  // filtered queries ask for 1000 as well, so that the default does not hide a part of the 170
  // rows.
  for (const Page& p : {Page{"", 200}, Page{"?limit=0", 200}, Page{"?limit=abc", 200}, Page{"?limit=1000", 500},
                        Page{"?limit=7", 7}, Page{"?feed=taxii&limit=1000", 170}, Page{"?status=error&limit=1000", 170},
                        Page{"?feed=threatfox", 0}}) {
    probe::Reply r = s->Do("GET", "/api/v1/feeds/logs/" + p.query, admin);
    ASSERT_EQ(r.status, 200) << r.body;
    json logs = json::parse(r.body)["logs"];
    EXPECT_EQ(logs.size(), p.rows) << p.query;
    // Neighbours may be equal but never ascending.
    for (size_t i = 1; i < logs.size(); ++i) EXPECT_GE(logs[i - 1]["created_at"], logs[i]["created_at"]) << p.query;
  }

  // Organisation administrators only.
  Org org(*s);
  org.AddMember("analyst@example.com", "researcher", "org_admin", "amber");
  auto analyst = org.Session("analyst@example.com", kMemberPassword);
  // A signed-in user without the role gets 403, and a request without a session, below, gets 401.
  Expect(*s, analyst, {{"GET", "/api/v1/feeds/config/", "", 403, "org_admin role required"},
                       {"POST", "/api/v1/feeds/poll/", "", 403, "org_admin role required"}});
  EXPECT_EQ(s->Do("GET", "/api/v1/feeds/config/").status, 401);
}

// Seven records that cover the possible outcomes. The address, the domain and the MD5 are new;
// ":8080" and the hash "abc" are errors; the SHA-1 and the address already held are skipped. That
// gives 3, 2 and 2.
json ThreatFoxAnswer() {
  // An empty printable name makes the poller fall back to the malware id, so the domain ends up in
  // a cluster named "win.emotet" and not in "Emotet".
  auto rec = [](const char* type, const char* ioc, const char* malware, const char* printable) {
    return json{{"ioc_type", type}, {"ioc", ioc}, {"malware", malware}, {"malware_printable", printable},
                {"tags", json::array({"c2", "botnet"})}, {"confidence_level", 75}};
  };
  return {{"query_status", "ok"},
          {"data", json::array({rec("ip:port", "1.2.3.4:443", "win.emotet", "Emotet"),
                                rec("ip:port", ":8080", "", ""),  // keeps the whole text: not an address
                                rec("domain", "c2.bad.example", "win.emotet", ""),
                                rec("md5_hash", "D41D8CD98F00B204E9800998ECF8427E", "win.emotet", "Emotet"),
                                rec("sha256_hash", "abc", "", ""),  // refused by validation
                                rec("sha1_hash", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "", ""),
                                rec("url", "http://held.example/x", "", "")})}};
}

TEST_P(FeedsE2E, AbuseFeedsMapClusterAndReportFailures) {
  auto s = Start();
  auto admin = SignIn(*s);
  // Already held: the same URL; a longer address holding "1.2.3.4" does not count.
  for (const json& n : {json{{"type_name", "nbi"}, {"properties", {{"value", "http://held.example/x"}, {"indicator_type", "url"}}}},
                        json{{"type_name", "nbi"}, {"properties", {{"value", "11.2.3.45"}, {"indicator_type", "ip"}}}}}) {
    EXPECT_EQ(s->Do("POST", "/api/v1/graph/nodes", admin, n.dump()).status, 201);
  }
  // All three keys must be set before the first poll, as a feed without its key is refused with
  // 400. The fake is told to expect just the ThreatFox one.
  Put(*s, admin, {{"threatfox_api_key", "tf-key"}, {"urlhaus_api_key", "uh-key"}, {"malwarebazaar_api_key", "mb-key"}});

  feeds_.Set("threatfox", 200, ThreatFoxAnswer(), 0, "tf-key");
  EXPECT_EQ(Poll(*s, admin, "threatfox"), json({{"feed", "threatfox"}, {"ingested", 3}, {"skipped", 2}, {"errors", 2}}));
  EXPECT_EQ(Values(*s, "nbi"), "1.2.3.4\n11.2.3.45\nc2.bad.example\nhttp://held.example/x");
  // The hash arrives in capitals and is stored in lower case. The SHA-1 does not appear.
  EXPECT_EQ(Values(*s, "hbi"), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string cluster_names =
      s->Sql(s->backend() == "postgres"
                 ? "SELECT properties ->> 'name' FROM graph_nodes WHERE type_name = 'cluster' ORDER BY 1"
                 : "SELECT json_extract(properties, '$.name') FROM graph_nodes WHERE type_name = 'cluster' ORDER BY 1");
  EXPECT_EQ(cluster_names, "Emotet\nwin.emotet");
  // One "forms" for each of the three new nodes, which all carry a malware name. The single
  // "leads_to" fits the hash and the address, the two that share the cluster "Emotet".
  EXPECT_EQ(s->Sql("SELECT type_name || ':' || count(*) FROM graph_edges GROUP BY type_name ORDER BY 1"),
            "forms:3\nleads_to:1");
  ASSERT_EQ(feeds_.Requests("threatfox").size(), 1u);
  EXPECT_EQ(feeds_.Requests("threatfox")[0]["headers"]["auth-key"], "tf-key");

  // A second poll finds everything held and links nothing again.
  EXPECT_EQ(Poll(*s, admin, "threatfox"), json({{"feed", "threatfox"}, {"ingested", 0}, {"skipped", 5}, {"errors", 2}}));
  // Still the three and the one from the first poll.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_edges"), "4");

  // URLhaus: the first 500 entries of 502; entries without a threat are not linked.
  json urls = json::array();
  // Two of the entries name a threat and the other 500 leave it empty. The tags are null
  // throughout, which must not count as an error.
  for (int i = 0; i < 502; ++i) {
    urls.push_back({{"url", "http://d" + std::to_string(i) + ".example/p"}, {"threat", i < 2 ? "malware_download" : ""}, {"tags", nullptr}});
  }
  feeds_.Set("urlhaus", 500, {{"urls", urls}});
  EXPECT_EQ(Poll(*s, admin, "urlhaus"), json({{"feed", "urlhaus"}, {"ingested", 500}, {"skipped", 0}, {"errors", 0}}))
      << "a 500 with a JSON body is read as an answer";
  // The three from ThreatFox and one for each of the two entries with a threat.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'forms'"), "5");

  // MalwareBazaar: no data is silent; an empty list completes with zero counts.
  feeds_.Set("mb", 200, {{"query_status", "no_results"}});
  EXPECT_EQ(Poll(*s, admin, "malwarebazaar"), json({{"feed", "malwarebazaar"}, {"ingested", 0}, {"skipped", 0}, {"errors", 0}}));
  feeds_.Set("mb", 200, {{"query_status", "ok"},
                         {"data", json::array({{{"sha256_hash", std::string(64, 'a')}, {"md5_hash", "x"}, {"signature", "Emotet"},
                                                {"tags", json::array({"exe"})}, {"file_name", "a.exe"}, {"file_type", "exe"}}})}});
  // The MD5 "x" would not pass as a hash, yet no error is counted: the entry is taken by its
  // SHA-256.
  EXPECT_EQ(Poll(*s, admin, "malwarebazaar"), json({{"feed", "malwarebazaar"}, {"ingested", 1}, {"skipped", 0}, {"errors", 0}}));

  // Whole-poll failures, each in the result and the log row.
  struct Failure {
    // The name the fake goes by, which is not always that of the route: "mb" serves
    // "malwarebazaar".
    const char* service;
    const char* feed;
    int status;
    std::string body;
    // Bytes by which the fake enlarges the answer; zero leaves it as it is.
    size_t pad;
    // The start of the expected message. After "response parse failed: " comes the parser's own
    // text, which is not fixed here.
    std::string message;
  };
  // Besides a refused key the table holds text that is no JSON and JSON of the wrong shape, a
  // string or an object where a list belongs. The last body is well-formed, so its failure is due
  // to the added 10 MiB.
  const Failure failures[] = {
      {"threatfox", "threatfox", 401, "{}", 0, "auth failed (401) \u2014 check Auth-Key"},
      {"urlhaus", "urlhaus", 500, "<html>oops</html>", 0, "response parse failed: "},
      {"urlhaus", "urlhaus", 200, R"({"urls":"many"})", 0, "response parse failed: "},
      {"threatfox", "threatfox", 200, R"({"query_status":"ok","data":{}})", 0, "response parse failed: "},
      {"mb", "malwarebazaar", 200, R"({"data":[]})", size_t{10} << 20, "response parse failed: "},
  };
  for (const Failure& f : failures) {
    // Padding works on a JSON value, so that body is parsed first. The others go out as raw text
    // because not all of them are JSON.
    if (f.pad) {
      feeds_.Set(f.service, f.status, json::parse(f.body), f.pad);
    } else {
      feeds_.SetRaw(f.service, f.status, f.body);
    }
    json r = Poll(*s, admin, f.feed);
    EXPECT_EQ(r["errors"], 1) << f.body;
    // rfind with position 0 tests for a prefix: it answers 0 or npos.
    EXPECT_EQ(r["error_message"].get<std::string>().rfind(f.message, 0), 0u) << r.dump();
  }
  // Ten polls in all. Both ThreatFox runs with two refused records are partial, even the second,
  // which stored nothing new; the URLhaus run and the two MalwareBazaar ones succeeded; the table
  // above adds five errors.
  EXPECT_EQ(s->Sql("SELECT status || ':' || count(*) FROM feed_ingest_logs GROUP BY status ORDER BY 1"),
            "error:5\npartial:2\nsuccess:3");
  EXPECT_EQ(s->Sql("SELECT DISTINCT trigger FROM feed_ingest_logs"), "manual");
  NoProblems();
}

TEST_P(FeedsE2E, OTXPulsesBecomeInsightsWithTheirIndicators) {
  auto s = Start();
  auto admin = SignIn(*s);
  Put(*s, admin, {{"alienvault_otx_api_key", "otx-key"}});
  // The last letter takes two bytes in UTF-8, so the text has 201 characters and 202 bytes. It is
  // one character too long for a summary of 200.
  const std::string description = std::string(200, 'd') + "\u00e9";  // 201 code points
  json pulses = json::array({
      {{"id", "p1"}, {"name", "Wave one"}, {"description", description}, {"tags", json::array({"apt", "x"})},
       {"tlp", "AMBER"}, {"created", "2024-01-01T00:00:00"}, {"modified", "2024-01-02T00:00:00"},
       {"adversary", "APT-X"}, {"references", json::array({"https://r.example/1"})},
       {"indicators", json::array({{{"indicator", std::string(64, 'b')}, {"type", "FileHash-SHA256"}},
                                   {{"indicator", "203.0.113.1"}, {"type", "IPv4"}},
                                   {{"indicator", "203.0.113.2"}, {"type", "IPv4"}},
                                   {{"indicator", "a@b.example"}, {"type", "email"}},
                                   {{"indicator", "CVE-2024-1"}, {"type", "CVE"}}})}},
      {{"id", "p2"}, {"name", ""}, {"description", "short"}, {"tlp", ""}},
  });
  feeds_.Set("otx", 200, {{"results", pulses}}, 0, "otx-key");
  // The hash and the two addresses are stored, while the e-mail address and the CVE are of types
  // that are skipped. The second pulse has no indicators at all and adds nothing to the counts.
  EXPECT_EQ(Poll(*s, admin, "alienvault_otx"), json({{"feed", "alienvault_otx"}, {"ingested", 3}, {"skipped", 2}, {"errors", 0}}));
  // Shows the fallbacks: a pulse without a name gets a fixed title, an empty TLP becomes white,
  // and a given one is put in lower case. The source holds the pulse id.
  EXPECT_EQ(s->Sql("SELECT title || '|' || tlp || '|' || report_type || '|' || source FROM insights ORDER BY source"),
            "Wave one|amber|apt|alienvault_otx (pulse p1)\nUntitled OTX Pulse|white|apt|alienvault_otx (pulse p2)");
  // 197 letters and three dots make 200 characters. The report checked next keeps the description
  // uncut.
  EXPECT_EQ(s->Sql("SELECT summary FROM insights WHERE source = 'alienvault_otx (pulse p1)'"), std::string(197, 'd') + "...");
  EXPECT_EQ(s->Sql("SELECT report FROM insights WHERE source = 'alienvault_otx (pulse p1)'"),
            description + "\n\n**Adversary:** APT-X\n\n**References:**\n- https://r.example/1");
  // The indicators take over the marking of their pulse.
  EXPECT_EQ(s->Sql("SELECT DISTINCT tlp FROM graph_nodes WHERE type_name IN ('hbi', 'nbi')"), "amber");
  // Three links to the adversary's cluster, and one hash with two addresses gives two of the other
  // kind.
  EXPECT_EQ(s->Sql("SELECT type_name || ':' || count(*) FROM graph_edges GROUP BY type_name ORDER BY 1"),
            "forms:3\nleads_to:2");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM insight_nodes"), "1") << "the adversary's cluster";
  EXPECT_EQ(s->Sql("SELECT count(*) FROM audit_logs WHERE resource_type = 'insight' AND action = 'create'"), "2");

  // Seen again: the same insights refreshed, no new audit rows, nothing linked again.
  pulses[0]["name"] = "Wave one, revised";
  feeds_.Set("otx", 200, {{"results", pulses}}, 0, "otx-key");
  // The five skipped are the three nodes now held and the two unsupported types. Refreshed
  // insights do not enter the counts.
  EXPECT_EQ(Poll(*s, admin, "alienvault_otx"), json({{"feed", "alienvault_otx"}, {"ingested", 0}, {"skipped", 5}, {"errors", 0}}));
  EXPECT_EQ(s->Sql("SELECT title FROM insights ORDER BY source"), "Wave one, revised\nUntitled OTX Pulse");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM audit_logs WHERE resource_type = 'insight' AND action = 'create'"), "2");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM insight_nodes"), "1");

  // The fake now expects another key than the one configured, so it refuses the server's.
  feeds_.Set("otx", 200, {{"results", pulses}}, 0, "other-key");
  EXPECT_EQ(Poll(*s, admin, "alienvault_otx")["error_message"], "auth failed (403 Forbidden) \u2014 check API key");
  for (const auto& r : feeds_.Requests("otx")) EXPECT_EQ(r["headers"]["x-otx-api-key"], "otx-key");
  NoProblems();
}

TEST_P(FeedsE2E, TAXIIPagesWindowCredentialsAndTheAddressGuard) {
  // The fake listens on loopback, which the guard turns away unless the range is admitted. The
  // test after this one leaves the flag out.
  auto s = Start({"--outbound-allow-cidrs=127.0.0.1/32"});
  auto admin = SignIn(*s);
  json objects = json::array();
  // The index fills the last digit of the id's first group, so it has to stay a single digit for
  // the id to keep its form.
  for (int i = 0; i < 5; ++i) {
    objects.push_back({{"type", "indicator"}, {"spec_version", "2.1"}, {"id", "indicator--0000000" + std::to_string(i) + "-0000-4000-8000-000000000000"},
                       {"created", "2024-01-01T00:00:00Z"}, {"modified", "2024-01-01T00:00:00Z"}, {"name", "ind " + std::to_string(i)},
                       {"pattern", "[ipv4-addr:value = '198.51.100." + std::to_string(i) + "']"}, {"pattern_type", "stix"},
                       {"valid_from", "2024-01-01T00:00:00Z"}});
  }
  (void)feeds_.Control("taxii", {{"objects", objects}, {"page_size", 2}, {"authorization", "Bearer tok-1"}});
  // The address ends in two slashes and the collection name holds a blank and a slash. The slashes
  // must be dropped and the name escaped, or the path would lead elsewhere.
  Put(*s, admin, {{"taxii_server_url", feeds_.URL() + "/taxii/api1//"}, {"taxii_collection", "col 1/x"},
                  {"taxii_auth_type", "bearer"}, {"taxii_credential", "tok-1"}});
  EXPECT_EQ(Poll(*s, admin, "taxii"), json({{"feed", "taxii"}, {"ingested", 5}, {"skipped", 0}, {"errors", 0}}));
  auto reqs = feeds_.Requests("taxii");
  // Five objects at two a page: 2, 2 and 1.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/taxii/api1/collections/col%201%2Fx/objects/");
  EXPECT_EQ(reqs[0]["query"], "") << "a first poll asks for everything";
  EXPECT_EQ(reqs[1]["query"], "next=2");
  EXPECT_EQ(reqs[2]["query"], "next=4");

  // The next poll asks from the last poll on and skips what it holds.
  EXPECT_EQ(Poll(*s, admin, "taxii"), json({{"feed", "taxii"}, {"ingested", 0}, {"skipped", 5}, {"errors", 0}}));
  // The record runs from the start of the test, so index 3 is the first request of the second
  // poll.
  reqs = feeds_.Requests("taxii");
  // The time itself varies, so only the start of the year is compared. The next check wants its
  // colons escaped.
  EXPECT_EQ(reqs[3]["query"].get<std::string>().rfind("added_after=20", 0), 0u) << reqs[3]["query"];
  EXPECT_NE(reqs[3]["query"].get<std::string>().find("%3A"), std::string::npos) << reqs[3]["query"];

  // Other credentials are refused; "Basic" in capitals sends none.
  Put(*s, admin, {{"taxii_auth_type", "Basic"}});
  json refused = Poll(*s, admin, "taxii");
  EXPECT_EQ(refused["error_message"], "fetch failed: taxii server returned 401");
  // The request did go out, but without the header: the type is matched with its case, and an
  // unknown one adds no credentials.
  EXPECT_FALSE(feeds_.Requests("taxii").back()["headers"].contains("authorization"));
  Put(*s, admin, {{"taxii_auth_type", "basic"}, {"taxii_credential", "u:p"}});
  (void)Poll(*s, admin, "taxii");
  // "dTpw" is "u:p" in base64. The fake still wants the bearer token, so the poll's own result is
  // left unchecked and just the header is looked at.
  EXPECT_EQ(feeds_.Requests("taxii").back()["headers"]["authorization"], "Basic dTpw");

  // A redirect is not followed.
  (void)feeds_.Control("taxii", {{"objects", json::array()}, {"status", 302}});
  const size_t asked = feeds_.Requests("taxii").size();
  EXPECT_EQ(Poll(*s, admin, "taxii")["error_message"], "fetch failed: taxii server returned 302");
  // Exactly one more request: the 302 ended the poll.
  EXPECT_EQ(feeds_.Requests("taxii").size(), asked + 1);

  // A server that always has more is asked for 20 pages.
  (void)feeds_.Control("taxii", {{"objects", json::array()}, {"page_size", 2}, {"always_more", true}});
  const size_t before = feeds_.Requests("taxii").size();
  // Stopping at the page bound is not an error.
  EXPECT_EQ(Poll(*s, admin, "taxii")["errors"], 0);
  EXPECT_EQ(feeds_.Requests("taxii").size() - before, 20u);
  NoProblems();
}

TEST_P(FeedsE2E, TAXIIAddressOutsideTheAllowedRangesIsRefused) {
  auto s = Start();  // no --outbound-allow-cidrs: loopback is refused
  auto admin = SignIn(*s);
  // The scheme, port and path are the same as in the test above; what differs is the missing
  // range.
  Put(*s, admin, {{"taxii_server_url", feeds_.URL() + "/taxii/api1"}, {"taxii_collection", "c"}});
  json r = Poll(*s, admin, "taxii");
  EXPECT_EQ(r["errors"], 1);
  const std::string msg = r["error_message"];
  // The refusal names the full address that was asked for, and after it, checked next, the
  // resolved address and the flag that would admit it.
  EXPECT_EQ(msg.rfind("fetch failed: requesting " + feeds_.URL() + "/taxii/api1/collections/c/objects/: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("127.0.0.1 is a loopback address, not admitted by --outbound-allow-cidrs"), std::string::npos) << msg;
  // Nothing arrived at the fake, so the poll was stopped before a request was sent.
  EXPECT_TRUE(feeds_.Requests("taxii").empty());
}

TEST_P(FeedsE2E, WorkerPollsDueTenantsLogsAndPublishes) {
  // The worker looks for due tenants every 200 ms here, so the test need not wait for its ordinary
  // pace.
  auto s = Start({}, {{"NQDB_E2E_FEED_TICK_MS", "200"}});
  // The session id is needed by itself, since the event stream is requested by hand over a socket
  // and cannot use the helper's headers.
  const std::string sid = SessionId(*s);
  auto admin = SessionHeaders(sid);
  const std::string tenant = Tenant(*s);
  // One feed has something new and the other two answer without data, so the event and the log
  // rows can tell them apart.
  feeds_.Set("urlhaus", 200, {{"urls", json::array({{{"url", "http://w.example/a"}, {"threat", "x"}}})}});
  feeds_.Set("threatfox", 200, {{"query_status", "no_result"}});
  feeds_.Set("mb", 200, {{"query_status", "ok"}});

  int fd = probe::Connect(s->port(), 200ms);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/v1/events/ HTTP/1.1\r\nHost: 127.0.0.1\r\nsessionid: " + sid + "\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into a failed check; without it SIGPIPE would end the
  // test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The stream must be established before the feeds are switched on. An event published earlier
  // would be missed, and the wait below would run out.
  ASSERT_NE(probe::ReadUntil(fd, ": connected\n\n", 10s).find(": connected"), std::string::npos);

  // The tenant has no earlier poll, so it is due at the worker's next look and need not wait for
  // its interval.
  Put(*s, admin, {{"feeds_enabled", true}});
  // Compared byte for byte: the feeds that brought nothing are not named.
  const std::string frame = "event: nodes_ingested\ndata: {\"feeds\":[\"urlhaus\"],\"total_ingested\":1}\n\n";
  EXPECT_NE(probe::ReadUntil(fd, frame, 30s).find(frame), std::string::npos);
  ::close(fd);
  // Polled separately, since the event does not show that all three rows are written.
  ASSERT_TRUE(Eventually([&] { return s->Sql("SELECT count(*) FROM feed_ingest_logs") == "3"; }));
  // OTX and TAXII leave no row, and those that ran say "scheduled" where the polls through the
  // route say "manual".
  EXPECT_EQ(s->Sql("SELECT feed || ':' || trigger || ':' || ingested FROM feed_ingest_logs ORDER BY feed"),
            "malwarebazaar:scheduled:0\nthreatfox:scheduled:0\nurlhaus:scheduled:1");
  const std::string err = s->process().Stderr();
  EXPECT_NE(err.find("[-] feed poller: starting (per-tenant)"), std::string::npos);
  // The 60 minutes are the default of the settings; the test changed just the switch.
  EXPECT_NE(err.find("[-] feed poller: tenant " + tenant + " running (interval 60m)"), std::string::npos) << err;
  // The expected text stops at the bracket, after which the varying duration follows.
  EXPECT_NE(err.find("[-] feed poller: tenant=" + tenant + " feed=urlhaus ingested=1 skipped=0 errors=0 ("),
            std::string::npos);
  // Polled once: the interval has not passed since.
  std::this_thread::sleep_for(1s);
  // One second is about five looks of the worker, and a second round would have shown in the rows
  // or at the fake.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM feed_ingest_logs"), "3");
  EXPECT_EQ(feeds_.Requests("urlhaus").size(), 1u);
}

// The cases are named after the database instead of numbered. gtest allows only letters, digits
// and underscores in such names, so a new value has to keep to them.
INSTANTIATE_TEST_SUITE_P(Backends, FeedsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
