// The detection routes against the real nqdb on each database: the import
// (generic and per connector) with what it stores, the rule feed and the
// count of new detections, and the organisation watch queries with their
// runs and publication into consortium watch lists. The server is the
// automation fixture binary: its registry holds "tag" and "sandbox" (which
// needs can_submit_samples).
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Parses without exceptions: a body that is not JSON becomes a discarded value instead of a throw.
// Calling value() on such a result still throws a type error, so callers check the status first to
// get a readable failure.
json Answer(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

// Builds the complete refusal text, because the case tables compare whole messages. The import and
// the publish tests both use it, so the two routes must word this refusal the same way.
std::string Unknown(const std::string& key) {
  return "unknown field \"" + key + "\" \u2014 this endpoint does not accept it; it would previously have been ignored "
         "silently";
}

// Both time constants carry their own single quotes, so they are spliced into SQL as they are.
// Adding quotes around them would break the statement.
constexpr const char* kWhen = "'2026-01-01T00:00:00Z'";
// The year 1 stands for a time that was never set. Publish writes it into joined_at and revoked_at
// to make a membership that was neither accepted nor ended.
constexpr const char* kNever = "'0001-01-01T00:00:00.000000000Z'";
constexpr const char* kMember = "00000000-0000-4000-8000-0000000000d1";

// Runs each test against its own server process on the database named by the test parameter. The
// tests count rows of whole tables, for example graph_nodes down to 0, so they depend on starting
// without rows from another test.
class DetectionsE2E : public BackendTest {
 protected:
  // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
  // be asked for here. Without the early return the server would be started for a backend that the
  // base has already given up on.
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"}, Env{},
                                         NQDB_AUTOMATION_FIXTURE_BINARY);
    // A fatal check, since signing in and reading the tenant below need a running server. The
    // process's stderr goes into the message to show why the start failed.
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
    // Read from the users table because Publish needs the id twice: to insert memberships for this
    // tenant and to check the creator of the published rows.
    tenant_ = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  }

  // Adds the "/api/v1" prefix, so paths given here begin after it. The case tables handed to
  // Expect carry the full path instead; mixing the two forms would double or lose the prefix.
  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  // The status check is not fatal: after a refusal with a JSON object for a body, the test goes on
  // with an empty id, and later failures may be mere consequences of this one.
  std::string NewNode(const json& body) {
    probe::Reply r = Call(admin_, "POST", "/graph/nodes", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Answer(r).value("id", "");
  }
  json Import(const json& body, int status = 201) {
    probe::Reply r = Call(admin_, "POST", "/detection/import/", body.dump());
    EXPECT_EQ(r.status, status) << r.body;
    return Answer(r);
  }
  std::string Sql(const std::string& q) { return s_->Sql(q); }
  // Takes everything that follows FROM, so a caller passes a bare table name or a table with its
  // WHERE clause. The count arrives as text and is converted here.
  int Count(const std::string& from_where) { return std::atoi(Sql("SELECT count(*) FROM " + from_where).c_str()); }
  // Reads the stored column directly, so the tests check what was written and not how a route
  // presents it.
  json Props(const std::string& id) {
    return json::parse(Sql("SELECT properties FROM graph_nodes WHERE id = '" + id + "'"), nullptr, false);
  }
  // Makes an API key as the administrator and returns headers that can be used in place of admin_.
  // The scopes argument is raw JSON array text, spliced in unquoted. The credentials travel as
  // HTTP Basic, that is Base64 of "key_id:secret".
  probe::Headers Key(const std::string& scopes) {
    probe::Reply created = Call(admin_, "POST", "/auth/api-keys/", R"({"name":"ci","scopes":)" + scopes + "}");
    EXPECT_EQ(created.status, 201) << created.body;
    json k = Answer(created);
    return {{"Authorization", "Basic " + probe::Base64(k.value("key_id", "") + ":" + k.value("secret", ""))},
            {"Content-Type", "application/json"}};
  }
  // A null header pointer means the administrator. The answer is returned whole because some tests
  // check its default fields and others need just the id.
  json NewBolo(const json& body, const probe::Headers* h = nullptr) {
    probe::Reply r = Call(h ? *h : admin_, "POST", "/detection/bolos/", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Answer(r);
  }

  // A pointer because the server can be built only in SetUp, after the skip check.
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
  std::string tenant_;
};

TEST_P(DetectionsE2E, ImportValidatesInOrder) {
  const std::string p = "/api/v1/detection/import/";
  // Some bodies break more than one rule to pin the order: with engine and rule_name both empty,
  // the engine is reported. "YARA" and " NBI " get past their own checks, so engine case, and the
  // case and outer spaces of a match type, do not matter.
  Expect(*s_, admin_,
         {{"POST", p, "", 400, "invalid request body"},
          {"POST", p, R"({"engine":"yara","rule_name":"r","extra":1})", 400, Unknown("extra")},
          {"POST", p, R"({"engine":"","rule_name":""})", 400, "engine is required"},
          {"POST", p, R"({"engine":"yara-x","rule_name":"r"})", 400, "unknown engine \"yara-x\""},
          {"POST", p, R"({"engine":"YARA"})", 400, "rule_name is required"},
          {"POST", p, R"({"engine":"sigma","rule_name":"r","matches":[{"type":"ioc","value":"x"}]})", 400,
           "unknown match type \"ioc\": must be hbi (host-based) or nbi (network-based)"},
          {"POST", p,
           R"({"engine":"sigma","rule_name":"r","matches":[{"type":" NBI ","indicator_type":"ip","value":"1.1.1.1"},)"
           R"({"type":"hbi","hash_type":"md5","value":"  "}]})",
           400, "value is required"}});
  EXPECT_EQ(Count("graph_nodes"), 0) << "a refused import writes nothing";
}

// What one import stores: the detection node's properties, its observation
// times moved to the node, indicators found by their exact value or made,
// edges to them and to their cluster, and one notice per cluster follower.
TEST_P(DetectionsE2E, ImportStoresDetectionIndicatorsAndClusterLinks) {
  // Stored in lower case without spaces, while the import below sends 64 capital letters with a
  // space on each side. The node is found only if the hash is normalised before the lookup.
  const std::string sha = std::string(64, 'a');
  const std::string held = NewNode({{"type_name", "hbi"}, {"properties", {{"value", sha}, {"hash_type", "sha256"}}}});
  const std::string sub =
      NewNode({{"type_name", "nbi"}, {"properties", {{"value", "www.evil.test"}, {"indicator_type", "domain"}}}});
  const std::string cl = NewNode({{"type_name", "cluster"}, {"properties", {{"name", "apt"}}}});
  const std::string other = NewNode({{"type_name", "nbi"}, {"properties", {{"value", "2.2.2.2"}, {"indicator_type", "ip"}}}});
  // Two indicators are tied to the same cluster, so the import reaches it twice. That is what
  // makes the later checks for a single cluster edge and a single notice meaningful.
  for (const std::string& from : {held, other}) {
    ASSERT_EQ(Call(admin_, "POST", "/graph/edges",
                   json{{"type_name", "forms"}, {"from_node_id", from}, {"to_node_id", cl}}.dump()).status, 201);
  }
  // The follower must exist and follow before the import, since the notices checked below are
  // those stored by that one call.
  AddOperator(*s_, kMember, "follower@example.com");
  const probe::Headers follower = SignIn(*s_, "follower@example.com");
  ASSERT_EQ(Call(follower, "POST", "/cluster/" + cl + "/follow/", R"({"level":"detections"})").status, 201);

  json r = Import({{"rule_name", "Hunt 1"},
                   {"engine", "YARA"},
                   {"content", "rule x { condition: true }"},
                   {"source_system", "lab"},
                   {"matched_at", "2024-05-01T10:00:00+02:00"},
                   {"matches",
                    {{{"type", "HBI"}, {"hash_type", "sha256"}, {"value", " " + std::string(64, 'A') + " "}},
                     {{"type", "nbi"}, {"indicator_type", "domain"}, {"value", "evil.test"}},
                     {{"type", "nbi"}, {"indicator_type", "domain"}, {"value", "evil.test"}},
                     {{"type", "nbi"}, {"indicator_type", "ip"}, {"value", "%"}},
                     {{"type", "nbi"}, {"indicator_type", "ip"}, {"value", "2.2.2.2"}},
                     {{"type", "hbi"}, {"value", "deadbeef"}}}}});
  // Exactly the four fields read below, so an import that found indicators carries no warning or
  // report field.
  EXPECT_EQ(r.size(), 4u);
  // The held hash (found by its stored form), the new domain, then found
  // again; the "%" is refused as an IP, not matched to any node; the held IP;
  // the hash without a type skipped.
  EXPECT_EQ(r["matched_nodes"], 3) << r.dump();
  EXPECT_EQ(r["created_nodes"], 1);
  // Three indicator edges and one to the cluster the held hash and IP form.
  EXPECT_EQ(r["edges_created"], 4);
  const std::string det = r.value("detection_node_id", "");
  // Joins four columns into one string, as || works on both databases. The given source_system
  // "lab" does not land in the column of that name, which holds "manual"; it is kept as the source
  // property checked below.
  EXPECT_EQ(Sql("SELECT type_name || ' ' || tlp || ' ' || semantic_label || ' ' || source_system FROM graph_nodes "
                "WHERE id = '" + det + "'"),
            "detection green Hunt 1 manual");
  json props = Props(det);
  // The matches are stored as a JSON string, not as an array, so that text is compared character
  // by character: keys sorted, values with their original case and spaces. match_count is 6, the
  // entries as sent, including the duplicate, the refused "%" and the skipped hash.
  EXPECT_EQ(props, (json{{"artifact_type", "YARA"},
                         {"content", "rule x { condition: true }"},
                         {"source", "lab"},
                         {"semantic_label", "Hunt 1"},
                         {"matched_at", "2024-05-01T10:00:00+02:00"},
                         {"match_count", 6},
                         {"matches", R"([{"hash_type":"sha256","type":"HBI","value":" )" + std::string(64, 'A') +
                                         R"( "},{"indicator_type":"domain","type":"nbi","value":"evil.test"},)"
                                         R"({"indicator_type":"domain","type":"nbi","value":"evil.test"},)"
                                         R"({"indicator_type":"ip","type":"nbi","value":"%"},)"
                                         R"({"indicator_type":"ip","type":"nbi","value":"2.2.2.2"},)"
                                         R"({"type":"hbi","value":"deadbeef"}])"}}));
  // The alert's matched_at lies in 2024, yet first_observed is after the start of 2026: the given
  // time stays a property and does not become the node's observation time.
  EXPECT_EQ(Count("graph_nodes WHERE id = '" + det + "' AND first_observed > '2026-01-01'"), 1);
  // Finds the created domain by exclusion: it is the one network indicator that the test did not
  // make itself. A node made for "%" would show up here as well.
  const std::string made = Sql("SELECT id FROM graph_nodes WHERE type_name = 'nbi' AND id NOT IN ('" + sub + "', '" +
                               other + "')");
  EXPECT_EQ(Props(made), (json{{"value", "evil.test"}, {"source", "detection-import"}, {"indicator_type", "domain"}}));
  // The outbound column names the node an edge starts from, so this counts edges leaving the
  // detection: to the held hash, the new domain, the held IP and the cluster. The repeated
  // "evil.test" adds no second edge.
  EXPECT_EQ(Count("graph_edges WHERE type_name = 'detects' AND graph_node_outbound_edges = '" + det + "'"), 4);
  EXPECT_EQ(Count("graph_edges WHERE type_name = 'detects' AND graph_node_inbound_edges IN ('" + sub + "', '" + cl + "')"),
            1);
  EXPECT_EQ(Count("notifications WHERE kind = 'cluster_detection' AND recipient_user_ref = '" + std::string(kMember) +
                  "' AND message = 'Hunt 1' AND subject_ref = '" + det + "'"),
            1);
  EXPECT_EQ(Count("notifications WHERE kind = 'cluster_detection'"), 1) << "the importer is not told";

  // Without matches: an empty list, and the time of the import.
  r = Import({{"rule_name", "n"}, {"engine", "custom"}, {"matched_at", "2024-05-01 10:00:00"}});
  EXPECT_EQ(r["matched_nodes"], 0);
  EXPECT_EQ(r["edges_created"], 0);
  props = Props(r.value("detection_node_id", ""));
  EXPECT_EQ(props["matches"], "[]");
  EXPECT_EQ(props["match_count"], 0);
  // "2024-05-01 10:00:00" has a space for the T and no zone, so it is replaced and not refused.
  // The current time cannot be known exactly, so only its form is checked, and that it differs
  // from the input.
  EXPECT_TRUE(props.value("matched_at", "").starts_with("20") && props.value("matched_at", "").ends_with("Z") &&
              props.value("matched_at", "") != "2024-05-01 10:00:00")
      << props.dump();
}

TEST_P(DetectionsE2E, Connectors) {
  // The path is the route segment and the name the display form that the warning, report and error
  // texts must contain. with_indicator is a small payload in that product's layout with one IP
  // address to extract.
  struct Conn {
    std::string path, name, with_indicator;
  };
  // Each payload has its own address. A repeated one would be found as the node left by an earlier
  // round, and created_nodes would be 0 instead of 1.
  const Conn conns[] = {
      {"splunk", "Splunk", R"({"search_name":"s","result":{"src_ip":"10.9.9.1"}})"},
      {"sentinel", "Microsoft Sentinel", R"({"title":"t","entities":[{"kind":"ip","address":"10.9.9.2"}]})"},
      {"crowdstrike", "CrowdStrike Falcon", R"({"event":{"DetectName":"d","LocalIP":"10.9.9.3"}})"},
      {"google-secops", "Google SecOps", R"({"event":{"principal":{"ip":"10.9.9.4"}}})"},
      {"qradar", "IBM QRadar", R"({"source_address":"10.9.9.5"})"},
  };
  for (const Conn& c : conns) {
    const std::string path = "/detection/import/" + c.path + "/";
    probe::Reply r = Call(admin_, "POST", path, c.with_indicator);
    EXPECT_EQ(r.status, 201) << c.name << ": " << r.body;
    EXPECT_EQ(Answer(r)["created_nodes"], 1) << r.body;

    // An object without known fields is accepted, but with 200 in place of 201. The detection node
    // is still stored, as the count at the end of this block confirms.
    r = Call(admin_, "POST", path, "{}");
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    json j = Answer(r);
    // The order is checked through KeyOrder on the reply, since a parsed json object sorts its
    // keys and would hide it.
    EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"detection_node_id", "matched_nodes", "created_nodes", "warning",
                                                      "report"}));
    EXPECT_EQ(j["warning"], "received the alert but extracted 0 indicators \u2014 the " + c.name +
                                " field mapping may not match your payload");
    EXPECT_EQ(j["report"], "If you expected indicators here, please report this via the in-app feedback button "
                           "(choose \"Bug\" and keep \"attach recent errors\" enabled) so we can improve the " +
                               c.name + " connector against your real payload.");
    EXPECT_EQ(Count("graph_nodes WHERE id = '" + j.value("detection_node_id", "") + "'"), 1);

    // "[1]" is well-formed JSON, yet it gets the same "invalid JSON" wording, because the payload
    // has to be an object.
    r = Call(admin_, "POST", path, "[1]");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(ErrorText(r).starts_with("invalid " + c.name + " payload: invalid JSON: ")) << ErrorText(r);
    EXPECT_EQ(Call(admin_, "POST", path, "not json").status, 400);
  }
  // Elastic answers 201 also when nothing was found.
  probe::Reply r = Call(admin_, "POST", "/detection/import/elastic/", "null");
  EXPECT_EQ(r.status, 201) << r.body;
  // With nothing to take a rule name from, the node gets this fixed label. For Elastic even "null"
  // is accepted as an empty payload, while the bare string below is refused.
  EXPECT_EQ(Props(Answer(r).value("detection_node_id", ""))["semantic_label"], "elastic-detection");
  r = Call(admin_, "POST", "/detection/import/elastic/", "\"x\"");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(ErrorText(r).starts_with("invalid elastic payload: invalid JSON: ")) << r.body;
  // The label "t" comes from the title in the Sentinel payload above and must stay unique among
  // the detections of this test. The stored source is the route segment, not the display name.
  EXPECT_EQ(Props(Sql("SELECT id FROM graph_nodes WHERE type_name = 'detection' AND semantic_label = 't'"))["source"],
            "sentinel");
}

TEST_P(DetectionsE2E, ReadOnlyKeyIsRefusedEveryWrite) {
  // Made by the administrator so that the paths below name an existing row. The refusals then come
  // from the scope and not from a missing id.
  const std::string bolo = NewBolo({{"name", "b"}, {"query", "hbi"}}).value("id", "");
  const probe::Headers reader = Key(R"(["graph:read"])");
  const std::string denied = "missing required scope: graph:write";
  std::vector<Case> cases;
  // The empty suffix is the generic import. Its "{}" body would fail with 400 for the missing
  // engine, so the 403 shows that the scope is checked before the body.
  for (const char* p : {"", "elastic/", "splunk/", "sentinel/", "crowdstrike/", "google-secops/", "qradar/"}) {
    cases.push_back({"POST", std::string("/api/v1/detection/import/") + p, "{}", 403, denied});
  }
  const std::string b = "/api/v1/detection/bolos/";
  cases.push_back({"POST", b, R"({"name":"x","query":"hbi"})", 403, denied});
  cases.push_back({"PUT", b + bolo + "/", "{}", 403, denied});
  cases.push_back({"DELETE", b + bolo + "/", "", 403, denied});
  cases.push_back({"POST", b + bolo + "/run/", "", 403, denied});
  cases.push_back({"POST", b + bolo + "/publish/", R"({"consortium_ids":[]})", 403, denied});
  Expect(*s_, reader, cases, "graph:read key");
  // The same key can read all of these, which proves that the refusals above were about the
  // missing scope and not about the credentials.
  for (const std::string& path : {std::string("/detection/rules/"), std::string("/detection/since/"), std::string("/detection/bolos/"),
                                  "/detection/bolos/" + bolo + "/"}) {
    EXPECT_EQ(Call(reader, "GET", path).status, 200) << path;
  }
  EXPECT_EQ(Count("graph_nodes"), 0);
  // No Authorization header at all gives 401, as opposed to 403 for a known key that lacks a
  // scope.
  EXPECT_EQ(Call({{"Content-Type", "application/json"}}, "GET", "/detection/rules/").status, 401);
}

TEST_P(DetectionsE2E, RulesUnderClearanceAndSince) {
  // Compared as raw text, so an empty feed must be an empty array and not null, with rules before
  // count.
  EXPECT_EQ(Call(admin_, "GET", "/detection/rules/").body, R"({"rules":[],"count":0})");
  EXPECT_EQ(Call(admin_, "GET", "/detection/since/").body.find("\"latest\""), std::string::npos);
  // Imports a rule without matches and returns the id of its detection node, which the updates
  // below use to change single rows.
  auto imported = [&](const std::string& rule, const std::string& engine, const std::string& content,
                      const std::string& source) {
    return Import({{"rule_name", rule}, {"engine", engine}, {"content", content}, {"source_system", source}})
        .value("detection_node_id", "");
  };
  // The four imports differ in one respect each: the case of engine and source, the engine itself,
  // and the last one's empty content. The feed must leave out the one without content, but the
  // since route still counts it.
  const std::string y1 = imported("y1", "YARA", "rule a {}", "splunk");
  const std::string y2 = imported("y2", "yara", "rule b {}", "Splunk");
  const std::string s1 = imported("s1", "sigma", "title: x", "splunk");
  imported("empty", "yara", "", "splunk");
  // Changed by SQL because an import stores green. y2 thus becomes the one rule that a green
  // clearance must not see.
  Sql("UPDATE graph_nodes SET tlp = 'amber' WHERE id = '" + y2 + "'");
  Sql("UPDATE graph_nodes SET semantic_label = '' WHERE id = '" + s1 + "'");

  AddOperator(*s_, "00000000-0000-4000-8000-0000000000a4", "red@example.com", "", "red");
  json all = Answer(Call(SignIn(*s_, "red@example.com"), "GET", "/detection/rules/"));
  // Red sees the amber rule too, so 3 is y1, y2 and s1. Newest come first, which puts s1 at index
  // 0 and y1 at index 2.
  ASSERT_EQ(all["count"], 3) << all.dump();
  EXPECT_EQ(all["rules"][2]["name"], "y1");
  EXPECT_EQ(all["rules"][0]["name"], "s1") << "the property names a rule whose label is empty";
  EXPECT_EQ(all["rules"][0].size(), 7u);
  // Decodes to " YARA ", so the filter has to trim and ignore case to find both y2 and y1. The
  // answers keep the engine's case as it was imported.
  json yara = Answer(Call(SignIn(*s_, "red@example.com"), "GET", "/detection/rules/?engine=%20YARA%20"));
  ASSERT_EQ(yara["count"], 2);
  EXPECT_EQ(yara["rules"][0]["engine"], "yara");
  EXPECT_EQ(yara["rules"][1]["engine"], "YARA");
  EXPECT_EQ(yara["rules"][1]["id"], y1);
  EXPECT_TRUE(yara["rules"][1].value("created_at", "").ends_with("Z"));

  // Green sees y1 and s1, amber sees y2 as well. Clearance names are matched by exact case:
  // "Amber" is no known level and sees nothing, not even green rules.
  for (const auto& [tlp, n] : {std::pair{"green", 2}, std::pair{"Amber", 0}, std::pair{"amber", 3}}) {
    // The first letter picks the id: g gives a1, A gives a2 and a gives a3, while a4 is already
    // used by the red operator above.
    const std::string id = std::string("00000000-0000-4000-8000-0000000000") + (tlp[0] == 'g' ? "a1" : tlp[0] == 'A' ? "a2" : "a3");
    AddOperator(*s_, id, std::string(tlp) + "@example.com", "", tlp);
    json got = Answer(Call(SignIn(*s_, std::string(tlp) + "@example.com"), "GET", "/detection/rules/"));
    EXPECT_EQ(got["count"], n) << tlp;
  }

  Expect(*s_, admin_,
         {{"GET", "/api/v1/detection/since/?since=2024-01-01", "", 400, "since must be RFC3339"},
          {"GET", "/api/v1/detection/since/?since=soon", "", 400, "since must be RFC3339"}});
  // %2B is an encoded plus, as a bare one in a query string would be read as a space. Midnight at
  // +02:00 is 22:00 UTC of the day before. The source is compared by exact case, so y2 with
  // "Splunk" drops out and 3 of 4 remain.
  json since = Answer(Call(admin_, "GET", "/detection/since/?since=2020-01-01T00:00:00%2B02:00&source=splunk"));
  EXPECT_EQ(since["count"], 3) << since.dump();
  EXPECT_EQ(since["since"], "2019-12-31T22:00:00Z");
  EXPECT_EQ(since["source"], "splunk");
  // Twenty characters is the length of a UTC time in whole seconds, such as 2024-05-01T08:00:00Z,
  // so no fraction is sent.
  EXPECT_EQ(since["latest"].get<std::string>().size(), 20u);
  since = Answer(Call(admin_, "GET", "/detection/since/"));
  EXPECT_EQ(since["count"], 4);
  EXPECT_FALSE(since.contains("source"));
  since = Answer(Call(admin_, "GET", "/detection/since/?since=2999-01-01T00:00:00Z"));
  // When nothing is newer, latest is left out and not sent as null or an empty string.
  EXPECT_EQ(since, (json{{"count", 0}, {"since", "2999-01-01T00:00:00Z"}}));
}

TEST_P(DetectionsE2E, WatchQueryRules) {
  const std::string b = "/api/v1/detection/bolos/";
  // Two cases pin the order of an update: a malformed id is reported before a body that is not
  // JSON, and an unknown id gives 404 before the bad severity is looked at.
  Expect(*s_, admin_,
         {{"POST", b, R"({"query":"hbi"})", 400, "name is required"},
          {"POST", b, R"({"name":"n"})", 400, "query is required"},
          {"POST", b, R"({"name":"n","query":"hbi","severity":"Medium"})", 400, "invalid severity \"Medium\""},
          {"POST", b, R"({"name":"n","query":"hbi","on_match_args":["x"]})", 400, "action args given without an action"},
          {"POST", b, R"({"name":"n","query":"hbi","on_match_action":"nope"})", 400, "unknown action \"nope\""},
          {"POST", b, R"({"name":"n","query":"hbi","on_match_action":"tag","on_match_args":["bad"]})", 400,
           "unknown tag \"bad\""},
          {"PUT", b + "not-a-uuid/", "not json", 400, "invalid id"},
          {"GET", b + "00000000-0000-4000-8000-000000000000/", "", 404, "not found"},
          {"PUT", b + "00000000-0000-4000-8000-000000000000/", R"({"severity":"bad"})", 404, "not found"},
          {"DELETE", b + "00000000-0000-4000-8000-000000000000/", "", 404, "not found"},
          {"POST", b + "00000000-0000-4000-8000-000000000000/run/", "", 404, "not found"}});
  EXPECT_TRUE(ErrorText(Call(admin_, "POST", "/detection/bolos/", R"({"name":"n","query":"hbi {"})"))
                  .starts_with("invalid NQQL query: parse error at offset"));
  EXPECT_EQ(Count("org_bolos"), 0);

  json made = NewBolo({{"name", "twin"}, {"query", "hbi"}});
  EXPECT_EQ(made["severity"], "medium");
  EXPECT_EQ(made["enabled"], true);
  // The answer to a create has empty edges and no attribution; the creator appears when the row is
  // read back, as checked further down.
  EXPECT_EQ(made["edges"], json::object());
  EXPECT_FALSE(made.contains("attribution"));
  EXPECT_FALSE(made.contains("on_match_action"));
  NewBolo({{"name", "twin"}, {"query", "hbi"}});  // names need not be unique
  const std::string id = made.value("id", "");
  const std::string path = "/detection/bolos/" + id + "/";

  // An operator without can_submit_samples may not name "sandbox".
  AddOperator(*s_, kMember, "member@example.com");
  const probe::Headers member = SignIn(*s_, "member@example.com");
  const std::string refused = "not permitted to run sandbox (missing capability)";
  EXPECT_EQ(ErrorText(Call(member, "POST", "/detection/bolos/",
                           R"({"name":"s","query":"hbi","on_match_action":"sandbox"})")), refused);
  // The update route has to check the capability as well, or a member could create a plain query
  // and add the action afterwards.
  EXPECT_EQ(ErrorText(Call(member, "PUT", path, R"({"on_match_action":"sandbox"})")), refused);
  EXPECT_EQ(Count("org_bolos"), 2);

  // Arguments without an action are dropped in an update; only arguments keep
  // the stored action and are checked against it; "" clears both.
  json u = Answer(Call(admin_, "PUT", path, R"({"on_match_args":["x"]})"));
  EXPECT_FALSE(u.contains("on_match_args")) << u.dump();
  u = Answer(Call(admin_, "PUT", path, R"({"on_match_action":"tag","on_match_args":["a"]})"));
  EXPECT_EQ(u["on_match_action"], "tag");
  EXPECT_EQ(ErrorText(Call(admin_, "PUT", path, R"({"on_match_args":["bad"]})")), "unknown tag \"bad\"");
  u = Answer(Call(admin_, "PUT", path, R"({"on_match_args":["b","c"]})"));
  EXPECT_EQ(u["on_match_action"], "tag");
  EXPECT_EQ(u["on_match_args"], (json{"b", "c"}));
  // An invalid query changes nothing, not even the name given with it.
  EXPECT_EQ(Call(admin_, "PUT", path, R"({"name":"renamed","query":"hbi {"})").status, 400);
  // Empty strings mean "keep" for name and query, unlike the action below, where an empty string
  // clears. The name "twin" also confirms that the refused rename before it left no trace.
  u = Answer(Call(admin_, "PUT", path, R"({"name":"","query":"","severity":"high"})"));
  EXPECT_EQ(u["name"], "twin");
  EXPECT_EQ(u["query"], "hbi");
  EXPECT_EQ(u["severity"], "high");
  u = Answer(Call(admin_, "PUT", path, R"({"on_match_action":""})"));
  EXPECT_FALSE(u.contains("on_match_action"));
  EXPECT_FALSE(u.contains("on_match_args"));

  // Deleting disables: still listed, read, and back with enabled true.
  EXPECT_EQ(Call(admin_, "DELETE", path).body, R"({"status":"disabled"})");
  json got = Answer(Call(admin_, "GET", path));
  // A false flag is left out of the answer, so a disabled query is recognised by the missing field
  // and not by the value false.
  EXPECT_FALSE(got.contains("enabled")) << got.dump();
  EXPECT_EQ(got["attribution"]["external"], false);
  EXPECT_EQ(got["edges"]["creator"]["email"], kAdminEmail);
  json list = Answer(Call(admin_, "GET", "/detection/bolos/"));
  ASSERT_EQ(list.size(), 2u);
  // Both twins are listed although one is disabled. This one was created first, so it comes
  // second.
  EXPECT_EQ(list[1]["id"], id) << "newest first";
  EXPECT_EQ(Answer(Call(admin_, "PUT", path, R"({"enabled":true})"))["enabled"], true);
  // Another tenant's caller finds none of it.
  const std::string t2 = "00000000-0000-4000-8000-0000000000f2";
  // The tenant row is inserted before the operator who is placed in it.
  Sql(std::string("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('") + t2 + "', " + kWhen + ", " +
      kWhen + ", 'Second')");
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000e9", "other@example.com", t2);
  const probe::Headers stranger = SignIn(*s_, "other@example.com");
  // Another tenant's query answers 404, just like an id that does not exist, so the reply does not
  // reveal that the row is there.
  EXPECT_EQ(Call(stranger, "GET", path).status, 404);
  EXPECT_EQ(Call(stranger, "POST", "/detection/bolos/" + id + "/run/").status, 404);
  EXPECT_EQ(Call(stranger, "GET", "/detection/bolos/").body, "[]");
}

TEST_P(DetectionsE2E, WatchQueryRuns) {
  for (int i = 0; i < 3; ++i) {
    probe::Reply r = Call(admin_, "POST", "/graph/nodes",
                          json{{"type_name", "hbi"}, {"properties", {{"value", "h" + std::to_string(i)}, {"hash_type", "md5"}}}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  const std::string id = NewBolo({{"name", "all"}, {"query", "hbi"}, {"on_match_action", "tag"}}).value("id", "");
  const std::string run = "/detection/bolos/" + id + "/run/";
  // Two runs over the same three nodes separate the counters: the last count is replaced and stays
  // 3, while the total adds up to 3 + 3 = 6.
  for (int i = 0; i < 2; ++i) {
    probe::Reply r = Call(admin_, "POST", run);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = Answer(r);
    EXPECT_EQ(j["match_count"], 3);
    EXPECT_EQ(j["subgraph"]["nodes"].size(), 3u);
  }
  json got = Answer(Call(admin_, "GET", "/detection/bolos/" + id + "/"));
  EXPECT_EQ(got["last_match_count"], 3);
  EXPECT_EQ(got["total_match_count"], 6);
  EXPECT_TRUE(got.contains("last_run_at"));

  // Nothing found: the last count goes to 0 and the total stays.
  const std::string none = NewBolo({{"name", "none"}, {"query", R"(hbi.value = "zzz")"}}).value("id", "");
  EXPECT_EQ(Answer(Call(admin_, "POST", "/detection/bolos/" + none + "/run/"))["match_count"], 0);
  got = Answer(Call(admin_, "GET", "/detection/bolos/" + none + "/"));
  // A count of 0 is left out of the answer, so the presence of last_run_at is what tells a run
  // without hits from a query that never ran.
  EXPECT_FALSE(got.contains("last_match_count"));
  EXPECT_TRUE(got.contains("last_run_at"));

  // An automation statement parses but never runs; a mutation needs write
  // permission and stamps nothing without it.
  const std::string aut = NewBolo({{"name", "a"}, {"query", "auto.tag { hbi }"}}).value("id", "");
  EXPECT_EQ(ErrorText(Call(admin_, "POST", "/detection/bolos/" + aut + "/run/")), "failed to run bolo");
  const std::string mut =
      NewBolo({{"name", "m"}, {"query", R"(mutation { hbi.value = "new1" hbi.hash_type = "md5" })"}}).value("id", "");
  const probe::Headers key = Key(R"(["graph:write"])");
  probe::Reply w = Call(key, "POST", "/detection/bolos/" + mut + "/run/");
  EXPECT_EQ(w.status, 200) << w.body;
  // Three nodes came from the loop at the top and the fourth from the mutation. The key was made
  // by the administrator, so what it writes is recorded under that user.
  EXPECT_EQ(Count("graph_nodes WHERE type_name = 'hbi' AND graph_node_created_by = '" +
                  Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'") + "'"),
            4) << "the mutation writes as the caller";

  // The sandbox action needs its capability at run time too.
  Sql("UPDATE org_bolos SET on_match_action = 'sandbox' WHERE id = '" + id + "'");
  AddOperator(*s_, kMember, "member@example.com");
  EXPECT_EQ(ErrorText(Call(SignIn(*s_, "member@example.com"), "POST", run)),
            "not permitted to run sandbox (missing capability)");
  EXPECT_EQ(Answer(Call(admin_, "GET", "/detection/bolos/" + id + "/"))["total_match_count"], 6);
}

TEST_P(DetectionsE2E, Publish) {
  // The creator's tenant becomes an active member by this call, with no further step, as the
  // successful publication at the end depends on it.
  probe::Reply made = Call(admin_, "POST", "/consortium/", R"({"name":"Ring"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string active = Answer(made).value("id", "");
  const std::string pending = "00000000-0000-4000-8000-0000000000c3", left = "00000000-0000-4000-8000-0000000000c4";
  int n = 0;
  for (const std::string& c : {pending, left}) {
    const std::string k = std::to_string(++n);
    Sql("INSERT INTO consortia (id, created_at, updated_at, name, slug, description) VALUES ('" + c + "', " + kWhen +
        ", " + kWhen + ", 'P" + k + "', 'p" + k + "', '')");
    // Inserts the two memberships that must not count. The pending one has the year 1 for both
    // times, so it was never joined; the other was joined in January and revoked on 1 February
    // 2026. The counter k keeps ids, names and slugs distinct.
    Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
        "consortium_memberships, consortium_membership_tenant) VALUES ('00000000-0000-4000-8000-0000000001a" + k +
        "', " + kWhen + ", " + kWhen + ", " + (c == pending ? kNever : kWhen) + ", " +
        (c == pending ? std::string(kNever) : "'2026-02-01T00:00:00Z'") + ", 'member', '" + c + "', '" + tenant_ + "')");
  }
  // A watch query whose text is also a watch-list expression (no nqql text
  // is one: the row is changed underneath).
  const std::string id = NewBolo({{"name", "Pub"}, {"query", "hbi"}}).value("id", "");
  // Character 34 is the double quote, and the two databases name the function differently. The
  // stored query becomes type_name = "hbi" without a double quote in the statement.
  const std::string quote = GetParam() == "postgres" ? "chr(34)" : "char(34)";
  Sql("UPDATE org_bolos SET query = 'type_name = ' || " + quote + " || 'hbi' || " + quote + " WHERE id = '" + id + "'");
  // Keeps its query "hbi", which is valid for a watch query but not as a watch-list expression, to
  // get the refusal that quotes the expression error.
  const std::string bad = NewBolo({{"name", "Bad"}, {"query", "hbi"}}).value("id", "");
  const std::string p = "/api/v1/detection/bolos/" + id + "/publish/";
  Expect(*s_, admin_,
         {{"POST", p, "{}", 400, "consortium_ids is required"},
          {"POST", p, R"({"consortium_ids":[]})", 400, "consortium_ids is required"},
          {"POST", p, R"({"consortium_ids":["x"],"more":1})", 400, Unknown("more")},
          {"POST", p, R"({"consortium_ids":[")" + active + R"(","nope"]})", 400, "invalid consortium id: nope"},
          {"POST", p, R"({"consortium_ids":[")" + active + R"(",")" + pending + R"("]})", 403,
           "not a member of consortium " + pending},
          {"POST", p, R"({"consortium_ids":[")" + active + R"(",")" + left + R"("]})", 403,
           "not a member of consortium " + left},
          {"POST", "/api/v1/detection/bolos/00000000-0000-4000-8000-000000000000/publish/",
           R"({"consortium_ids":[")" + active + R"("]})", 404, "bolo not found"}});
  EXPECT_TRUE(ErrorText(Call(admin_, "POST", "/detection/bolos/" + bad + "/publish/",
                             R"({"consortium_ids":[")" + active + R"("]})"))
                  .starts_with("invalid query expression: "));
  // Several refused requests named the active consortium first, before a bad id or one without
  // membership. Still no row exists, so the whole list is checked before anything is published.
  EXPECT_EQ(Count("bolos"), 0);

  ASSERT_EQ(Call(admin_, "DELETE", "/detection/bolos/" + id + "/").status, 200);  // disabled ones publish too
  // The same consortium is given twice on purpose: repeats are not merged, so both the answer and
  // the table must show two entries.
  probe::Reply r = Call(admin_, "POST", "/detection/bolos/" + id + "/publish/",
                        R"({"consortium_ids":[")" + active + R"(",")" + active + R"("]})");
  ASSERT_EQ(r.status, 201) << r.body;
  json pub = Answer(r)["published"];
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[0].size(), 3u);
  EXPECT_EQ(pub[1]["consortium_id"], active);
  EXPECT_EQ(pub[1]["title"], "Pub");
  // The published rows take their title from the watch query and are green and active, although
  // the query itself was disabled just before.
  EXPECT_EQ(Count("bolos WHERE title = 'Pub' AND tlp = 'green' AND status = 'active' AND creator_tenant_id = '" +
                  tenant_ + "'"),
            2);
}

// Runs each test once per database. The value reaches the server through GetParam and also selects
// the SQL dialect in Publish, so a further backend would need a look there too.
INSTANTIATE_TEST_SUITE_P(Backends, DetectionsE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
