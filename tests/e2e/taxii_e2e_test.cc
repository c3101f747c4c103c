// The TAXII 2.1 server end to end on both databases: a real TAXII client
// (discovery, root, collections, paged objects, added_after, manifest, adds
// and their status, reading with Basic API-key credentials and a bearer token
// and writing with the token, every
// served object checked against the STIX schemas); the feeds' TAXII poller
// polling this server; and raw requests for what a client hides: the guards,
// the filters and their malformed forms, paging, markings, the TLP matrix,
// the body and object limits and the intake's mapping and status.
#include "e2e_session.h"
#include "seed_rows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;

constexpr const char* kMedia = "application/taxii+json;version=2.1";
constexpr const char* kAmberRef = "marking-definition--f88d31f6-486f-44da-b317-01333bde0b82";
constexpr const char* kRedRef = "marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed";
constexpr const char* kGreenRef = "marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da";

// A node id whose order among the others is its number.
std::string NodeID(int n) {
  const std::string d = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - d.size(), '0') + d;
}

class TaxiiE2E : public BackendTest {
 protected:
  std::unique_ptr<BackendServer> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--test"};
    for (auto& e : extra) args.push_back(e);
    auto s = std::make_unique<BackendServer>(GetParam(), args);
    EXPECT_TRUE(s->ready()) << s->process().Stderr();
    return s;
  }
  static std::string Tenant(const BackendServer& s) {
    return s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  }
  // A graph node of `tenant` written straight into the database.
  static void Node(const BackendServer& s, const std::string& tenant, int n, const std::string& type,
                   const json& props, const std::string& tlp = "white", const std::string& label = "",
                   bool archived = false, const Time& created = Time::Now(), std::optional<Time> updated = {}) {
    Seeder db(s);
    std::string text = props.dump();
    std::string quoted;
    for (char c : text) {
      // The statement goes through the shell in double quotes.
      if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
      if (c == '\'') quoted += '\'';
      quoted += c;
    }
    std::map<std::string, std::string> set = {{"id", Seeder::Q(NodeID(n))}, {"type_name", Seeder::Q(type)},
                                              {"tlp", Seeder::Q(tlp)},       {"properties", "'" + quoted + "'"},
                                              {"graph_node_org", Seeder::Q(tenant)}, {"archived", db.B(archived)},
                                              {"draft", db.B(false)},        {"created_at", db.T(created)},
                                              {"updated_at", db.T(updated.value_or(created))}};
    if (!label.empty()) set["semantic_label"] = Seeder::Q(label);
    db.Insert("graph_nodes", set);
  }
  static json IPv4(int i, int confidence = 0) {
    json p = {{"value", "198.51.100." + std::to_string(i)}, {"indicator_type", "ipv4"}};
    if (confidence) p["confidence"] = confidence;
    return p;
  }
  // An API key of the administrator with `scopes`: its Basic header, id and secret.
  static std::tuple<probe::Headers, std::string, std::string> Key(const BackendServer& s, const probe::Headers& admin,
                                                                   const json& scopes) {
    probe::Reply created = s.Do("POST", "/api/v1/auth/api-keys/", admin, json{{"name", "taxii"}, {"scopes", scopes}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    json key = json::parse(created.body, nullptr, false);
    const std::string id = key.value("key_id", ""), secret = key.value("secret", "");
    return {{{"Authorization", "Basic " + probe::Base64(id + ":" + secret)}}, id, secret};
  }
  static json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }
  static std::vector<std::string> Types(const json& env) {
    std::vector<std::string> out;
    for (const auto& o : env["objects"]) out.push_back(o["type"]);
    return out;
  }
  // The node ids behind the indicators of an envelope, by their values.
  static std::vector<std::string> Patterns(const json& env) {
    std::vector<std::string> out;
    for (const auto& o : env["objects"]) {
      if (o["type"] == "indicator") out.push_back(o["pattern"]);
    }
    return out;
  }
  static void ExpectTaxiiError(const probe::Reply& r, int status, const std::string& title, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(r.body, nlohmann::ordered_json({{"title", title}, {"http_status", std::to_string(status)}}).dump()) << what;
    EXPECT_EQ(r.Header("content-type"), kMedia) << what;
  }
};

TEST_P(TaxiiE2E, RealClientWithBasicKeyAndBearerTokenAndTheFeedPoller) {
  if (std::string(NQ_TAXII2_CLIENT_DIR).empty()) GTEST_SKIP() << "taxii2-client not found beside the repository";
  auto s = Start({"--outbound-allow-cidrs=127.0.0.1/32"});
  auto admin = SignIn(*s);
  const std::string tenant = Tenant(*s);
  for (int i = 1; i <= 7; ++i) Node(*s, tenant, i, "nbi", IPv4(i, i * 10), i % 2 ? "amber" : "green");
  Node(*s, tenant, 8, "detection", {{"artifact_type", "sigma"}, {"content", "title: x\ndetection: y"}}, "white", "rule 8");
  auto [basic, id, secret] = Key(*s, admin, {"graph:read", "graph:write"});
  probe::Reply tok = s->Do("POST", "/api/v1/auth/token/", {{"Content-Type", "application/json"}},
                           json{{"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", secret}}.dump());
  ASSERT_EQ(tok.status, 200) << tok.body;
  const std::string token = Body(tok)["access_token"];

  const std::string base = "http://127.0.0.1:" + std::to_string(s->port());
  const std::string out = testsupport::ShellOut(
      "PYTHONPATH='" NQ_TAXII2_CLIENT_DIR "' /usr/bin/python3 " NQ_TAXII_CLIENT_SCRIPT " '" + base + "' '" + id +
      "' '" + secret + "' '" + token + "' '" NQ_STIX_DATA_DIR "/schemas' '" NQ_STIX_TEST_DIR "' 2>&1");
  // The report is the last line; the client's warnings come before it.
  json report = json::parse(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1), nullptr, false);
  ASSERT_TRUE(report.is_object()) << out;
  EXPECT_EQ(report["schema_problems"], json::array()) << out;
  EXPECT_GT(report["schema_checked"].get<int>(), 30);
  for (const char* how : {"basic", "bearer"}) {
    const json& r = report[how];
    EXPECT_EQ(r["title"], "Norquill TAXII Server") << how;
    EXPECT_EQ(r["default"], base + "/api/v1/taxii2/nq/") << how;
    EXPECT_EQ(r["root_title"], "Norquill") << how;
    EXPECT_EQ(r["versions"], json::array({kMedia})) << how;
    EXPECT_EQ(r["max_content_length"], 8388608) << how;
    EXPECT_EQ(r["collections"], json::array({"custom", "elastic", "sigma", "snort", "splunk", "suricata", "yara",
                                             "indicators"}))
        << how;
    EXPECT_EQ(r["can_write"], true);
    EXPECT_EQ(r["manifest_media_types"], json::array({"application/stix+json;version=2.1"})) << how;
  }
  // Pages of 3 over 7 indicators (amber and green, so both markings follow
  // the page). The client counts the markings too and asks for pages of that
  // many from then on; the bearer pass also sees the one added after the Basic pass.
  const json& b = report["basic"];
  EXPECT_EQ(b["pages"], json::parse(R"([{"count":3,"markings":2,"more":true},{"count":4,"markings":2,"more":false}])"));
  EXPECT_EQ(b["after_count"], 7);
  EXPECT_EQ(b["manifest_count"], 7);
  const json& added = report["first_add"];
  EXPECT_EQ(added["status"], "complete");
  EXPECT_EQ(added["total_count"], 2);
  EXPECT_EQ(added["success_count"], 1);
  EXPECT_EQ(added["failure_count"], 1);
  EXPECT_EQ(added["failures"][0]["message"], "unsupported STIX type: sighting");
  EXPECT_EQ(added["refreshed_status"], "complete");
  const json& br = report["bearer"];
  EXPECT_EQ(br["pages"], json::parse(R"([{"count":4,"markings":2,"more":true},{"count":4,"markings":3,"more":false}])"));
  EXPECT_EQ(br["after_count"], 8);
  EXPECT_EQ(br["add"]["success_count"], 1);
  // The statuses were stored with the key's id.
  probe::Reply st = s->Do("GET", "/api/v1/taxii2/nq/status/" + added["refreshed_id"].get<std::string>() + "/", basic);
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(Body(st)["api_key_id"], id);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'nbi'"), "9");

  // The feeds' TAXII poller reads this server's collection with the same key,
  // every page of it, and stores each object it has not met by its STIX id.
  probe::Reply put = s->Do("PUT", "/api/v1/feeds/config/", admin,
                           json{{"taxii_server_url", base + "/api/v1/taxii2/nq/"}, {"taxii_collection", "indicators"},
                                {"taxii_auth_type", "basic"}, {"taxii_credential", id + ":" + secret}}
                               .dump());
  ASSERT_EQ(put.status, 200) << put.body;
  probe::Reply polled = s->Do("POST", "/api/v1/feeds/poll/taxii/", admin);
  ASSERT_EQ(polled.status, 200) << polled.body;
  json p = Body(polled);
  p.erase("duration");
  EXPECT_EQ(p, json({{"feed", "taxii"}, {"ingested", 9}, {"skipped", 0}, {"errors", 0}})) << polled.body;
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'nbi' AND source_system = 'feed_poller'"), "9");
}

TEST_P(TaxiiE2E, GuardsFiltersPagingMarkingsAndTheTLPMatrix) {
  auto s = Start();
  auto admin = SignIn(*s);
  const std::string tenant = Tenant(*s);
  auto [key, id, secret] = Key(*s, admin, {"graph:read"});
  const std::string objects = "/api/v1/taxii2/nq/collections/indicators/objects/";
  auto get = [&](const std::string& target, const probe::Headers& h) { return s->Do("GET", target, h); };

  // Accept, authentication and the root.
  for (const char* accept : {"", "*/*", "application/json", "APPLICATION/TAXII+JSON;VERSION=2.1",
                             "text/html, Application/Json;q=0.1"}) {
    probe::Headers h = key;
    if (*accept) h.push_back({"Accept", accept});
    probe::Reply r = get("/api/v1/taxii2/", h);
    EXPECT_EQ(r.status, 200) << accept << ": " << r.body;
    EXPECT_EQ(r.Header("content-type"), kMedia) << accept;
  }
  probe::Headers xml = key;
  xml.push_back({"Accept", "application/xml"});
  ExpectTaxiiError(get("/api/v1/taxii2/nq/collections/", xml), 406,
                   "Accept header must allow application/taxii+json;version=2.1", "xml");
  probe::Reply anonymous = get("/api/v1/taxii2/", {});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(ErrorText(anonymous), "not authenticated");
  ExpectTaxiiError(get("/api/v1/taxii2/other/collections/", key), 404, "unknown API root", "other");
  ExpectTaxiiError(get("/api/v1/taxii2/NQ/collections/", key), 404, "unknown API root", "NQ");
  ExpectTaxiiError(get("/api/v1/taxii2/nq/collections/YARA/", key), 404, "unknown collection", "YARA");
  ExpectTaxiiError(get("/api/v1/taxii2/nq/collections/nope/objects/?next=xyz", key), 404, "unknown collection",
                   "a bad cursor on an unknown collection");
  ExpectTaxiiError(get("/api/v1/taxii2/nq/collections/nope/manifest/", key), 404, "unknown collection", "manifest");
  // The same server under another host name reports its own address.
  const std::string other_host = testsupport::ShellOut(
      "curl -s -H 'Host: other.example:81' -H 'Authorization: " + key[0].second + "' http://127.0.0.1:" +
      std::to_string(s->port()) + "/api/v1/taxii2/");
  EXPECT_EQ(json::parse(other_host, nullptr, false)["default"], "http://other.example:81/api/v1/taxii2/nq/") << other_host;
  EXPECT_EQ(Body(get("/api/v1/taxii2/nq/collections/yara/", key)),
            json::parse(R"({"id":"yara","title":"YARA detection rules","description":"Detection rules for the yara )"
                        R"(engine, exported as STIX 2.1 indicators.","can_read":true,"can_write":false,)"
                        R"("media_types":["application/taxii+json;version=2.1"]})"));

  // Nodes: 1..3 served indicators; the rest each left out for a reason.
  const Time old = Time::FromUnix(Time::Now().Unix() - 48 * 3600);
  Node(*s, tenant, 1, "nbi", IPv4(1, 50), "amber", "", false, old);
  Node(*s, tenant, 2, "hbi", {{"value", std::string(64, 'a')}, {"hash_type", "sha256"}}, "green");
  Node(*s, tenant, 3, "nbi", {{"value", "198.51.100.3"}, {"indicator_type", ""}, {"hash_type", "ipv4"}, {"confidence", 49}},
       "amber");
  Node(*s, tenant, 4, "nbi", IPv4(4), "white", "", true);                           // archived
  Node(*s, tenant, 5, "nbi", {{"value", ""}, {"indicator_type", "ipv4"}}, "white");  // no value
  Node(*s, tenant, 6, "detection", {{"artifact_type", "YARA"}, {"content", "rule a {condition: true}"}});
  Node(*s, tenant, 7, "detection", {{"artifact_type", "yara"}}, "white", "no content");
  Node(*s, tenant, 8, "detection", {{"artifact_type", "yara"}, {"content", "rule b {condition: true}"}}, "red", "rule b");
  Node(*s, tenant, 9, "nbi", IPv4(9), "red");
  Seeder db(*s);
  const std::string other = db.Insert("tenants", {{"name", "'other org'"}});
  Node(*s, other, 10, "nbi", IPv4(10), "white");

  json all = Body(get(objects, key));
  EXPECT_EQ(Patterns(all), (std::vector<std::string>{"[ipv4-addr:value = '198.51.100.1']",
                                                     "[file:hashes.'SHA-256' = '" + std::string(64, 'a') + "']",
                                                     "[ipv4-addr:value = '198.51.100.3']",
                                                     "[ipv4-addr:value = '198.51.100.9']"}))
      << all.dump();
  // Markings follow the indicators, each level once, in first-reference order.
  EXPECT_EQ(Types(all), (std::vector<std::string>{"indicator", "indicator", "indicator", "indicator",
                                                  "marking-definition", "marking-definition", "marking-definition"}));
  EXPECT_EQ(all["objects"][4]["id"], kAmberRef);
  EXPECT_EQ(all["objects"][5]["id"], kGreenRef);
  EXPECT_EQ(all["objects"][6]["id"], kRedRef);
  EXPECT_FALSE(all.contains("more"));
  EXPECT_FALSE(all.contains("next"));

  // The yara collection serves only "yara" with content; "YARA" is another engine name.
  json yara = Body(get("/api/v1/taxii2/nq/collections/yara/objects/", key));
  ASSERT_EQ(yara["objects"].size(), 2u) << yara.dump();
  EXPECT_EQ(yara["objects"][0]["name"], "rule b");
  EXPECT_EQ(yara["objects"][0]["pattern_type"], "yara");
  EXPECT_EQ(yara["objects"][0]["pattern"], "rule b {condition: true}");

  struct Filter {
    std::string query;
    std::vector<std::string> values;  // last octets or "h" for the hash
  };
  auto values = [](const json& env) {
    std::vector<std::string> out;
    for (const auto& p : Patterns(env)) {
      const size_t at = p.find("198.51.100.");
      out.push_back(at != std::string::npos ? p.substr(at + 11, 1) : "h");
    }
    return out;
  };
  const std::string first_id = all["objects"][0]["id"];
  const std::string added = Time::FromUnix(old.Unix() + 1).UTC().RFC3339();
  for (const Filter& f : std::vector<Filter>{
           {"?match[type]=%20indicator%20,,%20malware%20", {"1", "h", "3", "9"}},
           {"?match[type]=malware", {}},
           {"?match[id]=" + first_id, {"1"}},
           {"?match[id]=,%20" + first_id + "%20,", {"1"}},
           {"?match[confidence]=50", {"1"}},
           {"?match[confidence]=49", {"1", "3"}},
           {"?match[confidence]=abc", {"1", "h", "3", "9"}},
           {"?match[confidence]=", {"1", "h", "3", "9"}},
           {"?added_after=" + added, {"h", "3", "9"}},
           {"?limit=abc", {"1", "h", "3", "9"}},
           {"?limit=0", {"1", "h", "3", "9"}},
           {"?limit=5000", {"1", "h", "3", "9"}},
           {"?other=1", {"1", "h", "3", "9"}},
       }) {
    probe::Reply r = get(objects + f.query, key);
    ASSERT_EQ(r.status, 200) << f.query << ": " << r.body;
    json env = Body(r);
    EXPECT_EQ(values(env), f.values) << f.query;
    EXPECT_TRUE(env["objects"].is_array()) << f.query;
  }
  EXPECT_EQ(get(objects + "?match[type]=malware", key).body, R"({"objects":[]})");
  // added_after equal to a node's creation leaves it out.
  const std::string created1 = all["objects"][0]["created"];
  EXPECT_EQ(values(Body(get(objects + "?added_after=" + created1, key))), (std::vector<std::string>{"h", "3", "9"}));
  for (const char* bad : {"2024-01-01", "yesterday", "2024-01-01T00:00:00"}) {
    ExpectTaxiiError(get(objects + "?added_after=" + bad, key), 400, "added_after must be RFC3339", bad);
    ExpectTaxiiError(get("/api/v1/taxii2/nq/collections/indicators/manifest/?added_after=" + std::string(bad), key), 400,
                     "added_after must be RFC3339", bad);
  }
  ExpectTaxiiError(get(objects + "?next=not-a-uuid", key), 400, "malformed next cursor", "cursor");

  // Paging: page size + 1 objects give a page with more and next naming the
  // node of its last object; exactly page size gives one page.
  json p1 = Body(get(objects + "?limit=3", key));
  EXPECT_EQ(values(p1), (std::vector<std::string>{"1", "h", "3"}));
  EXPECT_EQ(p1["more"], true);
  EXPECT_EQ(p1["next"], NodeID(3));
  json p2 = Body(get(objects + "?limit=3&next=" + p1["next"].get<std::string>(), key));
  EXPECT_EQ(values(p2), (std::vector<std::string>{"9"}));
  EXPECT_FALSE(p2.contains("more"));
  EXPECT_FALSE(p2.contains("next"));
  json exact = Body(get(objects + "?limit=4", key));
  EXPECT_EQ(exact["objects"].size(), 7u);
  EXPECT_FALSE(exact.contains("more"));

  json manifest = Body(get("/api/v1/taxii2/nq/collections/indicators/manifest/?limit=3", key));
  ASSERT_EQ(manifest["objects"].size(), 3u) << manifest.dump();
  EXPECT_EQ(manifest["more"], true);
  EXPECT_EQ(manifest["next"], NodeID(3));
  EXPECT_EQ(manifest["objects"][0],
            json({{"id", first_id}, {"date_added", all["objects"][0]["created"]},
                  {"version", all["objects"][0]["modified"]}, {"media_type", "application/stix+json;version=2.1"}}));
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(
                get("/api/v1/taxii2/nq/collections/indicators/manifest/", key).body)["objects"][0]),
            (std::vector<std::string>{"id", "date_added", "version", "media_type"}));

  // The TLP matrix: a signed-in user's clearance narrows the tenant's own
  // nodes; an API key sees every level.
  AddOperator(*s, NodeID(101), "amber@example.com", "", "amber");
  AddOperator(*s, NodeID(102), "odd@example.com", "", "purple");
  AddOperator(*s, NodeID(103), "red@example.com", "", "red");
  for (const auto& [who, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"amber@example.com", {"1", "h", "3"}},
           {"odd@example.com", {}},
           {"red@example.com", {"1", "h", "3", "9"}}}) {
    probe::Reply r = get(objects, SignIn(*s, who));
    ASSERT_EQ(r.status, 200) << who << ": " << r.body;
    EXPECT_EQ(values(Body(r)), want) << who;
  }
  Node(*s, tenant, 11, "nbi", IPv4(5), "white");
  EXPECT_EQ(values(Body(get(objects, SignIn(*s, "odd@example.com")))), (std::vector<std::string>{"5"}));
}

// The exact bytes of pages: the envelope's keys and their order, `more` and
// `next` across pages, a confidence filter, added_after, the manifest and a
// detection collection; the objects' keys in order, escapes in patterns, names
// and rule texts, capped and truncated confidences, markings in the order
// first referenced, and a node whose TLP has no marking.
TEST_P(TaxiiE2E, PagesAreWrittenByteForByte) {
  auto s = Start();
  auto admin = SignIn(*s);
  const std::string tenant = Tenant(*s);
  auto [key, id, secret] = Key(*s, admin, {"graph:read"});
  const Time t0 = Time::FromUnix(1709634030, 123456000), t1 = Time::FromUnix(1709720430, 5000000),
             t2 = Time::FromUnix(1709806830, 999000000);
  Node(*s, tenant, 1, "nbi", IPv4(1, 50), "amber", "", false, t0);
  Node(*s, tenant, 2, "hbi", {{"value", std::string(64, 'c')}, {"hash_type", "SHA-256 "}, {"confidence", 85.9}}, "green",
       "", false, t0);
  Node(*s, tenant, 3, "nbi", {{"value", "o'brien\\x.example"}, {"indicator_type", "domain"}, {"confidence", 150}},
       "white", "", false, t1, t2);
  Node(*s, tenant, 4, "nbi",
       {{"value", "http://ex\xc3\xa4mple.test/\t?q=\"x\""}, {"indicator_type", "URL"}, {"confidence", "90"}}, "clear", "",
       false, t1);
  Node(*s, tenant, 5, "nbi", {{"value", "203.0.113.5"}, {"indicator_type", "ip"}, {"confidence", 99}, {"extra", {1, 2}}},
       "red", "", false, t1);
  Node(*s, tenant, 6, "nbi", {{"value", "10.0.0.0/8"}, {"indicator_type", "cidr"}, {"confidence", 99}}, "white", "", false,
       t1);
  Node(*s, tenant, 7, "detection",
       {{"artifact_type", "yara"}, {"content", "rule \"q\" {\n condition: true }"}, {"confidence", 60}, {"name", "unused"}},
       "amber", "labelled rule", false, t0);
  Node(*s, tenant, 8, "detection", {{"artifact_type", "yara"}, {"content", "rule n { condition: false }"}, {"name", "named rule"}},
       "green", "", false, t1);
  const std::string objects = "/api/v1/taxii2/nq/collections/indicators/objects/";
  struct Page {
    std::string target;
    std::string body;
  };
  for (const Page& p : std::vector<Page>{
           {objects + "?limit=2",
            R"J({"more":true,"next":"00000000-0000-4000-8000-000000000002","objects":[{"confidence":50,"created":"2024-03-05T10:20:30.123Z","id":"indicator--828eae1c-d2bb-54db-8b68-867da850d5be","modified":"2024-03-05T10:20:30.123Z","name":"198.51.100.1","object_marking_refs":["marking-definition--f88d31f6-486f-44da-b317-01333bde0b82"],"pattern":"[ipv4-addr:value = '198.51.100.1']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-05T10:20:30.123Z"},)J"
            R"J({"confidence":85,"created":"2024-03-05T10:20:30.123Z","id":"indicator--f2aafaff-e7e2-5a0a-a439-ba201b9fa977","modified":"2024-03-05T10:20:30.123Z","name":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","object_marking_refs":["marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da"],"pattern":"[file:hashes.'SHA-256' = 'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-05T10:20:30.123Z"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"amber"},"definition_type":"tlp","id":"marking-definition--f88d31f6-486f-44da-b317-01333bde0b82","name":"TLP:AMBER","spec_version":"2.1","type":"marking-definition"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"green"},"definition_type":"tlp","id":"marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da","name":"TLP:GREEN","spec_version":"2.1","type":"marking-definition"}]})J"},
           {objects + "?limit=2&next=" + NodeID(2),
            R"J({"more":true,"next":"00000000-0000-4000-8000-000000000004","objects":[{"confidence":100,"created":"2024-03-06T10:20:30.005Z","id":"indicator--2f4fb09c-740d-50e6-92b7-17fe764b357e","modified":"2024-03-07T10:20:30.999Z","name":"o'brien\\x.example","object_marking_refs":["marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc9"],"pattern":"[domain-name:value = 'o\\'brien\\\\x.example']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-06T10:20:30.005Z"},)J"
            R"J({"created":"2024-03-06T10:20:30.005Z","id":"indicator--1f8ed40c-7a7f-5d81-862a-019835b59356","modified":"2024-03-06T10:20:30.005Z","name":"http://exämple.test/\t?q=\"x\"","pattern":"[url:value = 'http://exämple.test/\t?q=\"x\"']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-06T10:20:30.005Z"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"white"},"definition_type":"tlp","id":"marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc9","name":"TLP:WHITE","spec_version":"2.1","type":"marking-definition"}]})J"},
           {objects + "?limit=2&next=" + NodeID(4),
            R"J({"objects":[{"confidence":99,"created":"2024-03-06T10:20:30.005Z","id":"indicator--6960c007-46fa-5e1c-ac1c-3e370042becc","modified":"2024-03-06T10:20:30.005Z","name":"203.0.113.5","object_marking_refs":["marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed"],"pattern":"[ipv4-addr:value = '203.0.113.5']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-06T10:20:30.005Z"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"red"},"definition_type":"tlp","id":"marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed","name":"TLP:RED","spec_version":"2.1","type":"marking-definition"}]})J"},
           {objects + "?limit=2&match[confidence]=60",
            R"J({"more":true,"next":"00000000-0000-4000-8000-000000000003","objects":[{"confidence":85,"created":"2024-03-05T10:20:30.123Z","id":"indicator--f2aafaff-e7e2-5a0a-a439-ba201b9fa977","modified":"2024-03-05T10:20:30.123Z","name":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","object_marking_refs":["marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da"],"pattern":"[file:hashes.'SHA-256' = 'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-05T10:20:30.123Z"},)J"
            R"J({"confidence":100,"created":"2024-03-06T10:20:30.005Z","id":"indicator--2f4fb09c-740d-50e6-92b7-17fe764b357e","modified":"2024-03-07T10:20:30.999Z","name":"o'brien\\x.example","object_marking_refs":["marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc9"],"pattern":"[domain-name:value = 'o\\'brien\\\\x.example']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-06T10:20:30.005Z"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"green"},"definition_type":"tlp","id":"marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da","name":"TLP:GREEN","spec_version":"2.1","type":"marking-definition"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"white"},"definition_type":"tlp","id":"marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc9","name":"TLP:WHITE","spec_version":"2.1","type":"marking-definition"}]})J"},
           {objects + "?limit=2&match[confidence]=60&next=" + NodeID(3),
            R"J({"objects":[{"confidence":99,"created":"2024-03-06T10:20:30.005Z","id":"indicator--6960c007-46fa-5e1c-ac1c-3e370042becc","modified":"2024-03-06T10:20:30.005Z","name":"203.0.113.5","object_marking_refs":["marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed"],"pattern":"[ipv4-addr:value = '203.0.113.5']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-06T10:20:30.005Z"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"red"},"definition_type":"tlp","id":"marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed","name":"TLP:RED","spec_version":"2.1","type":"marking-definition"}]})J"},
           {objects + "?added_after=2024-03-05T10:20:30.123456Z",
            R"J({"objects":[{"confidence":100,"created":"2024-03-06T10:20:30.005Z","id":"indicator--2f4fb09c-740d-50e6-92b7-17fe764b357e","modified":"2024-03-07T10:20:30.999Z","name":"o'brien\\x.example","object_marking_refs":["marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc9"],"pattern":"[domain-name:value = 'o\\'brien\\\\x.example']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-06T10:20:30.005Z"},)J"
            R"J({"created":"2024-03-06T10:20:30.005Z","id":"indicator--1f8ed40c-7a7f-5d81-862a-019835b59356","modified":"2024-03-06T10:20:30.005Z","name":"http://exämple.test/\t?q=\"x\"","pattern":"[url:value = 'http://exämple.test/\t?q=\"x\"']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-06T10:20:30.005Z"},)J"
            R"J({"confidence":99,"created":"2024-03-06T10:20:30.005Z","id":"indicator--6960c007-46fa-5e1c-ac1c-3e370042becc","modified":"2024-03-06T10:20:30.005Z","name":"203.0.113.5","object_marking_refs":["marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed"],"pattern":"[ipv4-addr:value = '203.0.113.5']","pattern_type":"stix","spec_version":"2.1","type":"indicator","valid_from":"2024-03-06T10:20:30.005Z"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"white"},"definition_type":"tlp","id":"marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc9","name":"TLP:WHITE","spec_version":"2.1","type":"marking-definition"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"red"},"definition_type":"tlp","id":"marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed","name":"TLP:RED","spec_version":"2.1","type":"marking-definition"}]})J"},
           {"/api/v1/taxii2/nq/collections/indicators/manifest/?limit=2&match[confidence]=50",
            R"J({"more":true,"next":"00000000-0000-4000-8000-000000000002","objects":[{"id":"indicator--828eae1c-d2bb-54db-8b68-867da850d5be","date_added":"2024-03-05T10:20:30.123Z","version":"2024-03-05T10:20:30.123Z","media_type":"application/stix+json;version=2.1"},)J"
            R"J({"id":"indicator--f2aafaff-e7e2-5a0a-a439-ba201b9fa977","date_added":"2024-03-05T10:20:30.123Z","version":"2024-03-05T10:20:30.123Z","media_type":"application/stix+json;version=2.1"}]})J"},
           {"/api/v1/taxii2/nq/collections/yara/objects/",
            R"J({"objects":[{"confidence":60,"created":"2024-03-05T10:20:30.123Z","id":"indicator--fcc0c699-cf27-59b2-a860-494014d4558d","modified":"2024-03-05T10:20:30.123Z","name":"labelled rule","object_marking_refs":["marking-definition--f88d31f6-486f-44da-b317-01333bde0b82"],"pattern":"rule \"q\" {\n condition: true }","pattern_type":"yara","spec_version":"2.1","type":"indicator","valid_from":"2024-03-05T10:20:30.123Z"},)J"
            R"J({"created":"2024-03-06T10:20:30.005Z","id":"indicator--ae741301-6006-535b-bd17-d534dc5b1e6d","modified":"2024-03-06T10:20:30.005Z","name":"named rule","object_marking_refs":["marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da"],"pattern":"rule n { condition: false }","pattern_type":"yara","spec_version":"2.1","type":"indicator","valid_from":"2024-03-06T10:20:30.005Z"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"amber"},"definition_type":"tlp","id":"marking-definition--f88d31f6-486f-44da-b317-01333bde0b82","name":"TLP:AMBER","spec_version":"2.1","type":"marking-definition"},)J"
            R"J({"created":"2017-01-20T00:00:00.000Z","definition":{"tlp":"green"},"definition_type":"tlp","id":"marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da","name":"TLP:GREEN","spec_version":"2.1","type":"marking-definition"}]})J"},
       }) {
    probe::Reply r = s->Do("GET", p.target, key);
    EXPECT_EQ(r.status, 200) << p.target;
    EXPECT_EQ(r.Header("content-type"), kMedia) << p.target;
    EXPECT_EQ(r.body, p.body) << p.target;
  }
}

// Nodes that the filter drops span several database batches: the page fills
// from later batches, and its look-ahead may lie in a batch of its own.
TEST_P(TaxiiE2E, PagesFillAcrossDatabaseBatches) {
  auto s = Start();
  auto admin = SignIn(*s);
  const std::string tenant = Tenant(*s);
  auto [key, id, secret] = Key(*s, admin, {"graph:read"});
  const bool pg = s->backend() == "postgres";
  const std::string n_id = pg ? "('00000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid"
                              : "'00000000-0000-4000-8000-' || printf('%012d', n)";
  const std::string props = pg ? "json_build_object('value', '10.0.' || (n / 256) || '.' || (n % 256), 'indicator_type', "
                                 "'ipv4', 'confidence', CASE WHEN n % 250 = 0 THEN 99 ELSE 1 END)"
                               : "json_object('value', '10.0.' || (n / 256) || '.' || (n % 256), 'indicator_type', "
                                 "'ipv4', 'confidence', CASE WHEN n % 250 = 0 THEN 99 ELSE 1 END)";
  const std::string rows = pg ? "generate_series(1, 1100) AS g(n)"
                              : "(WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1100) "
                                "SELECT n FROM g)";
  Seeder db(*s);
  const std::string out = s->Sql("INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, "
                                 "properties, draft, graph_node_org) SELECT " + n_id + ", " + db.T(Time::Now()) + ", " +
                                 db.T(Time::Now()) + ", 'white', " + db.B(false) + ", 'nbi', " + props + ", " +
                                 db.B(false) + ", '" + tenant + "' FROM " + rows);
  ASSERT_EQ(s->Sql("SELECT count(*) FROM graph_nodes"), "1100") << out;
  const std::string objects = "/api/v1/taxii2/nq/collections/indicators/objects/?match[confidence]=99&limit=3";
  json first = Body(s->Do("GET", objects, key));
  ASSERT_EQ(first["objects"].size(), 4u) << first.dump();  // three indicators and the white marking
  EXPECT_EQ(first["more"], true);
  EXPECT_EQ(first["next"], NodeID(750));
  json rest = Body(s->Do("GET", objects + "&next=" + NodeID(750), key));
  ASSERT_EQ(rest["objects"].size(), 2u) << rest.dump();
  EXPECT_EQ(rest["objects"][0]["pattern"], "[ipv4-addr:value = '10.0.3.232']");
  EXPECT_FALSE(rest.contains("more"));
  // A page that ends exactly at the last matching node has no more.
  json exact = Body(s->Do("GET", "/api/v1/taxii2/nq/collections/indicators/objects/?match[confidence]=99&limit=4", key));
  EXPECT_EQ(exact["objects"].size(), 5u);
  EXPECT_FALSE(exact.contains("more"));
  json big = Body(s->Do("GET", "/api/v1/taxii2/nq/collections/indicators/objects/?limit=1000", key));
  EXPECT_EQ(big["objects"].size(), 1001u);
  EXPECT_EQ(big["next"], NodeID(1000));
  // A filter that only the built objects can apply (the id) reads on through
  // the batches to the last node.
  json last = Body(s->Do("GET", "/api/v1/taxii2/nq/collections/indicators/objects/?limit=1&next=" + NodeID(1099), key));
  ASSERT_EQ(last["objects"].size(), 2u) << last.dump();
  const std::string last_id = last["objects"][0]["id"];
  json found = Body(s->Do("GET", "/api/v1/taxii2/nq/collections/indicators/objects/?limit=3&match[id]=" + last_id, key));
  ASSERT_EQ(found["objects"].size(), 2u) << found.dump();
  EXPECT_EQ(found["objects"][0]["id"], last_id);
  EXPECT_FALSE(found.contains("more"));
}

TEST_P(TaxiiE2E, IntakeMappingLimitsAndStatus) {
  auto s = Start();
  auto admin = SignIn(*s);
  auto [key, id, secret] = Key(*s, admin, {"graph:read", "graph:write"});
  auto [reader, rid, rsecret] = Key(*s, admin, {"graph:read"});
  const std::string add = "/api/v1/taxii2/nq/collections/indicators/objects/";
  probe::Headers h = key;
  h.push_back({"Content-Type", kMedia});
  auto post = [&](const std::string& target, const std::string& body, const probe::Headers& with) {
    return s->Do("POST", target, with, body);
  };

  ExpectTaxiiError(post("/api/v1/taxii2/nq/collections/yara/objects/", R"({"objects":[{"type":"malware"}]})", h), 403,
                   "collection is read-only", "yara");
  ExpectTaxiiError(post("/api/v1/taxii2/nq/collections/nope/objects/", R"({"objects":[{"type":"malware"}]})", h), 404,
                   "unknown collection", "nope");
  const std::string pad = R"({"objects":[{"type":"malware","name":")";
  std::string big = pad + std::string(8388609 - pad.size() - 4, 'x') + R"("}]})";
  ASSERT_EQ(big.size(), 8388609u);
  ExpectTaxiiError(post(add, big, h), 413, "request exceeds max_content_length", "8 MiB + 1");
  ExpectTaxiiError(post(add, std::string(9 << 20, ' '), h), 413, "request exceeds max_content_length", "9 MiB");
  std::string many = R"({"objects":[)";
  for (int i = 0; i < 10001; ++i) many += std::string(i ? "," : "") + "{}";
  many += "]}";
  ExpectTaxiiError(post(add, many, h), 413, "envelope exceeds max objects per request", "10001");
  for (const auto& [body, title] : std::vector<std::pair<std::string, std::string>>{
           {R"({"objects":[]})", "envelope has no objects"},
           {R"({})", "envelope has no objects"},
           {R"({"objects":[{"type":"malware"}],"more":false})", "invalid envelope"},
           {R"({"objects":[1]})", "invalid envelope"},
           {R"({"objects":[{"type":"malware"}]} x)", "invalid envelope"},
           {"", "invalid envelope"},
           {"not json", "invalid envelope"}}) {
    ExpectTaxiiError(post(add, body, h), 400, title, body);
  }
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes"), "0");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM taxii_status"), "0");

  // The scope guard refuses a read-only key's post in the common shape; it still reads.
  probe::Reply refused = post(add, R"({"objects":[{"type":"malware"}]})", reader);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(s->Do("GET", "/api/v1/taxii2/nq/collections/", reader).status, 200);

  json env = {{"objects", json::array({
                              {{"type", "indicator"}, {"id", "indicator--00000000-0000-4000-8000-000000000001"},
                               {"pattern", "[ipv4-addr:value = '203.0.113.1']"}, {"confidence", 85.9},
                               {"object_marking_refs", json::array({kAmberRef, kRedRef})}},
                              {{"type", "malware"}, {"id", "malware--00000000-0000-4000-8000-000000000002"},
                               {"name", "evil"}, {"is_family", true}, {"confidence", 150}},
                              {{"type", "sighting"}, {"id", "sighting--00000000-0000-4000-8000-000000000003"}},
                              {{"type", "indicator"}, {"id", "indicator--00000000-0000-4000-8000-000000000004"},
                               {"pattern", "[file:hashes.'SHA-256' = '" + std::string(64, 'b') + "']"},
                               {"confidence", 0}},
                              {{"type", "indicator"}, {"id", "indicator--00000000-0000-4000-8000-000000000005"},
                               {"pattern", "[ipv4-addr:value = '203.0.113.5'] OR [domain-name:value = 'x.example']"},
                               {"name", "compound"}},
                              {{"id", "x--1"}},
                              {{"type", "marking-definition"}, {"id", kGreenRef}},
                              {{"type", "relationship"}, {"id", "relationship--00000000-0000-4000-8000-000000000006"},
                               {"relationship_type", "indicates"},
                               {"source_ref", "indicator--00000000-0000-4000-8000-000000000001"},
                               {"target_ref", "malware--00000000-0000-4000-8000-000000000002"}},
                              {{"type", "relationship"}, {"id", "relationship--00000000-0000-4000-8000-000000000007"},
                               {"relationship_type", "uses"},
                               {"source_ref", "malware--00000000-0000-4000-8000-000000000002"},
                               {"target_ref", "tool--00000000-0000-4000-8000-00000000dead"}},
                          })}};
  probe::Reply made = post(add, env.dump(), h);
  ASSERT_EQ(made.status, 202) << made.body;
  EXPECT_EQ(made.Header("content-type"), kMedia);
  nlohmann::ordered_json status = nlohmann::ordered_json::parse(made.body);
  EXPECT_EQ(KeyOrder(status), (std::vector<std::string>{"id", "status", "api_key_id", "request_timestamp", "total_count",
                                                        "success_count", "successes", "failure_count", "failures",
                                                        "pending_count"}));
  EXPECT_EQ(status["status"], "complete");
  EXPECT_EQ(status["api_key_id"], id);
  EXPECT_EQ(status["total_count"], 9);
  EXPECT_EQ(status["success_count"], 5);
  EXPECT_EQ(status["failure_count"], 2);
  EXPECT_EQ(status["pending_count"], 0);
  const std::string version = status["request_timestamp"];
  EXPECT_EQ(version.size(), 24u) << version;
  std::vector<std::string> ok;
  for (const auto& e : status["successes"]) {
    ok.push_back(e["id"]);
    EXPECT_EQ(e["version"], version);
  }
  EXPECT_EQ(ok, (std::vector<std::string>{"indicator--00000000-0000-4000-8000-000000000001",
                                          "malware--00000000-0000-4000-8000-000000000002",
                                          "indicator--00000000-0000-4000-8000-000000000004",
                                          "indicator--00000000-0000-4000-8000-000000000005",
                                          "relationship--00000000-0000-4000-8000-000000000006"}));
  ASSERT_EQ(status["failures"].size(), 2u);
  EXPECT_EQ(status["failures"][0], nlohmann::ordered_json({{"id", "sighting--00000000-0000-4000-8000-000000000003"},
                                                           {"message", "unsupported STIX type: sighting"}}));
  // A relationship whose edge was not made is a failure with the import's text.
  EXPECT_EQ(status["failures"][1]["id"], "relationship--00000000-0000-4000-8000-000000000007");
  EXPECT_NE(status["failures"][1]["message"].get<std::string>().find("source or target not found"), std::string::npos)
      << status.dump();

  const bool pg = s->backend() == "postgres";
  auto prop = [&](const std::string& k) { return pg ? "properties ->> '" + k + "'" : "json_extract(properties, '$." + k + "')"; };
  EXPECT_EQ(s->Sql("SELECT type_name || '|' || tlp || '|' || coalesce(" + prop("value") + ", '') || '|' || coalesce(" +
                   prop("indicator_type") + ", " + prop("hash_type") + ", '') || '|' || coalesce(" + prop("confidence") +
                   ", '-') || '|' || coalesce(" + prop("pattern") + ", '') FROM graph_nodes ORDER BY " + prop("stix_id")),
            "nbi|amber|203.0.113.1|ipv4|85|\n"
            "hbi|white|" + std::string(64, 'b') + "|sha256|-|\n"
            "indicator|white|||-|[ipv4-addr:value = '203.0.113.5'] OR [domain-name:value = 'x.example']\n"
            "malware|white|||150|");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_edges"), "1");

  // Read back: the same resource; a bad id, an unknown one and another tenant's.
  const std::string sid = status["id"];
  probe::Reply back = s->Do("GET", "/api/v1/taxii2/nq/status/" + sid + "/", key);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, made.body);
  ExpectTaxiiError(s->Do("GET", "/api/v1/taxii2/nq/status/abc/", key), 400, "invalid status id", "abc");
  ExpectTaxiiError(s->Do("GET", "/api/v1/taxii2/nq/status/" + NodeID(77) + "/", key), 404, "unknown status", "unknown");
  Seeder db(*s);
  const std::string other = db.Insert("tenants", {{"name", "'other org'"}});
  AddOperator(*s, NodeID(200), "other@example.com", other, "red");
  auto outsider = SignIn(*s, "other@example.com");
  ExpectTaxiiError(s->Do("GET", "/api/v1/taxii2/nq/status/" + sid + "/", outsider), 404, "unknown status", "other tenant");

  // A signed-in add has no api_key_id; an envelope of nothing storable has no successes.
  probe::Headers session = SignIn(*s);
  probe::Reply bare = post(add, R"({"objects":[{"type":"note","id":"note--1"}]})", session);
  ASSERT_EQ(bare.status, 202) << bare.body;
  nlohmann::ordered_json b = nlohmann::ordered_json::parse(bare.body);
  EXPECT_EQ(KeyOrder(b), (std::vector<std::string>{"id", "status", "request_timestamp", "total_count", "success_count",
                                                   "failure_count", "failures", "pending_count"}));

  // The organisation page's list of recent statuses, newest first.
  json recent = Body(s->Do("GET", "/api/v1/taxii/statuses/?limit=1", session));
  ASSERT_EQ(recent["statuses"].size(), 1u) << recent.dump();
  EXPECT_EQ(recent["statuses"][0]["id"], b["id"]);
  EXPECT_EQ(Body(s->Do("GET", "/api/v1/taxii/statuses/", outsider))["statuses"], json::array());
  EXPECT_EQ(ErrorText(s->Do("GET", "/api/v1/taxii/statuses/?limit=0", session)), "limit must be between 1 and 100");

  // A status that cannot be stored: "internal error", its cause in the log only.
  RefuseWrites(*s, "no_taxii_status", "INSERT", "taxii_status", "status store is down");
  probe::Reply failed = post(add, R"({"objects":[{"type":"malware","id":"malware--1","name":"kept"}]})", h);
  ExpectTaxiiError(failed, 500, "internal error", "status not stored");
  EXPECT_TRUE(Eventually([&] {
    return (s->process().Stdout() + s->process().Stderr()).find("status store is down") != std::string::npos;
  }));
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE semantic_label = 'kept' OR type_name = 'malware'"), "2")
      << "the nodes made before the status stay";
}

INSTANTIATE_TEST_SUITE_P(Backends, TaxiiE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& i) { return i.param; });

}  // namespace
}  // namespace nq::e2e
