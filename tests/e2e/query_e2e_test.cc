// The query routes against the real nqdb on both databases: running queries
// over a small graph made through the graph routes, checking a query's syntax,
// API-key scopes and the per-tenant query limiter.
#include "../pg_required.h"
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <future>
#include <map>
#include <set>

namespace nq::e2e {
namespace {

using nlohmann::json;

// These tests send queries over HTTP to a running server, once per database, and compare statuses
// and JSON fields with exact expected values. SetUp starts the server and signs in, so admin_ is
// filled before a test body runs. Tests that need data first build it through the node and edge
// routes, and keep the ids the server hands out in ids_ for later comparison. Requests go through
// Post, with Query as the short form for a body that holds only a query text. The limiter tests
// set their limit before they send the first query, since every later expectation counts from
// there.
const std::string kTenantB = "00000000-0000-4000-8000-0000000000b0";

class QueryE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!BackendServer::Available(GetParam())) NQ_SKIP_WITHOUT_PG();
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not come up.
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
  }

  // The path is relative to /api/v1 and starts with a slash. The body is sent as given, which lets
  // tests send empty or malformed JSON.
  probe::Reply Post(const probe::Headers& h, const std::string& path, const std::string& body) {
    return s_->Do("POST", "/api/v1" + path, h, body);
  }
  // Building the body with json escapes the quotes inside a query such as hbi.value = "a".
  // Requests that carry params or unknown keys use Post instead.
  probe::Reply Query(const probe::Headers& h, const std::string& text) {
    return Post(h, "/graph/query", json{{"query", text}}.dump());
  }
  std::string NewNode(const json& body) {
    probe::Reply r = Post(admin_, "/graph/nodes", body.dump());
    // EXPECT, because ASSERT returns without a value and compiles only in void functions.
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // Direction matters: the edge runs from the first id to the second, and the degree and path
  // expectations depend on it.
  void NewEdge(const std::string& type, const std::string& from, const std::string& to) {
    probe::Reply r =
        Post(admin_, "/graph/edges", json{{"type_name", type}, {"from_node_id", from}, {"to_node_id", to}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
  }

  // Three file hashes a, b, c; a and b form the cluster "Ring".
  void MakeGraph() {
    for (const char* v : {"a", "b", "c"}) {
      ids_[v] = NewNode({{"type_name", "hbi"}, {"properties", {{"value", v}, {"hash_type", "sha256"}}}});
    }
    ids_["ring"] = NewNode({{"type_name", "cluster"}, {"properties", {{"name", "Ring"}}}});
    // Both edges point from a hash to the cluster: a and b each get one outgoing edge, the cluster
    // two incoming ones, and c stays unconnected.
    NewEdge("forms", ids_["a"], ids_["ring"]);
    NewEdge("forms", ids_["b"], ids_["ring"]);
  }

  // A set drops order and repeats, so this suits membership checks only. Where order counts, as on
  // a path, tests index the array.
  static std::set<std::string> Ids(const json& list) {
    std::set<std::string> out;
    for (const auto& n : list) out.insert(n.value("id", ""));
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so every test owns its server; the
  // pointer is null until SetUp.
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
  // Node ids under "a", "b", "c" and "ring", filled by MakeGraph. Reading a missing key with []
  // inserts an empty string instead of failing, so MakeGraph must run first.
  std::map<std::string, std::string> ids_;
};

TEST_P(QueryE2E, FiltersHopsCountsAndLimits) {
  MakeGraph();

  probe::Reply r = Query(admin_, R"(hbi.value = "a")");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  // The size is asserted before [0] is used: on a non-const json array an index past the end adds
  // a null element instead of failing.
  ASSERT_EQ(j["nodes"].size(), 1u) << r.body;
  EXPECT_EQ(j["nodes"][0]["id"], ids_["a"]);
  EXPECT_EQ(j["nodes"][0]["provenance"]["kind"], "user") << r.body;
  EXPECT_EQ(j["edges"], json::array());
  // Degrees count the stored edges, not the answered ones: the edge list above is empty, yet a has
  // one outgoing edge.
  EXPECT_EQ(j["node_degrees"][ids_["a"]], (json{{"out", 1}, {"in", 0}}));
  // Optional keys are left out altogether when they do not apply, so the check is for absence and
  // not for false.
  EXPECT_FALSE(j.contains("truncated"));
  EXPECT_FALSE(j.contains("aggregate_count"));

  // A hop from the two members reaches the cluster, with the edges walked.
  r = Query(admin_, R"(hbi.value = "a" or hbi.value = "b" > +forms > cluster)");
  ASSERT_EQ(r.status, 200) << r.body;
  j = json::parse(r.body);
  // Only the cluster's presence and c's absence are fixed here; whether the starting hashes are
  // answered too is left open.
  EXPECT_EQ(Ids(j["nodes"]).count(ids_["ring"]), 1u) << r.body;
  EXPECT_EQ(Ids(j["nodes"]).count(ids_["c"]), 0u) << r.body;
  for (const auto& e : j["edges"]) {
    EXPECT_EQ(e["type_name"], "forms");
    EXPECT_EQ(e["to_node_id"], ids_["ring"]);
  }
  EXPECT_EQ(j["node_degrees"][ids_["ring"]], (json{{"out", 0}, {"in", 2}})) << r.body;

  r = Query(admin_, "count hbi");
  ASSERT_EQ(r.status, 200) << r.body;
  j = json::parse(r.body);
  // The three hashes; the cluster is of another type and is not counted.
  EXPECT_EQ(j["aggregate_count"], 3) << r.body;

  // A written limit below the matches cuts the answer and says so.
  r = Query(admin_, "hbi order by value limit 2");
  ASSERT_EQ(r.status, 200) << r.body;
  j = json::parse(r.body);
  EXPECT_EQ(j["nodes"].size(), 2u);
  EXPECT_EQ(j.value("truncated", false), true) << r.body;
  r = Query(admin_, "hbi limit 5");
  ASSERT_EQ(r.status, 200) << r.body;
  j = json::parse(r.body);
  // Three matches under a limit of five: nothing is cut, so there is no truncated key.
  EXPECT_EQ(j["nodes"].size(), 3u);
  EXPECT_FALSE(j.contains("truncated")) << r.body;

  // Parameters bind by name; a missing one is the caller's fault.
  r = Post(admin_, "/graph/query", R"({"query":"hbi.value = $v","params":{"v":"c"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Ids(json::parse(r.body)["nodes"]), std::set<std::string>{ids_["c"]});
  r = Query(admin_, "hbi.value = $v");
  EXPECT_EQ(r.status, 400) << r.body;
}

TEST_P(QueryE2E, ShortestPath) {
  MakeGraph();
  // a and c meet only through the cluster once c forms it too.
  NewEdge("forms", ids_["c"], ids_["ring"]);
  probe::Reply r = Query(admin_, R"(path from hbi.value = "a" to hbi.value = "c")");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  // Nodes come in walking order from a to c: a, the cluster, c. Three nodes need two edges.
  ASSERT_EQ(j["nodes"].size(), 3u) << r.body;
  EXPECT_EQ(j["nodes"][0]["id"], ids_["a"]);
  EXPECT_EQ(j["nodes"][1]["id"], ids_["ring"]);
  EXPECT_EQ(j["nodes"][2]["id"], ids_["c"]);
  ASSERT_EQ(j["edges"].size(), 2u) << r.body;
  EXPECT_EQ(j["edges"][0]["from_node_id"], ids_["a"]);
  EXPECT_EQ(j["edges"][1]["from_node_id"], ids_["c"]);  // walked against its direction

  // The only path has two edges, so a depth of one cannot reach c. That is an ordinary 200 with
  // empty arrays, not an error.
  r = Query(admin_, R"(path from hbi.value = "a" to hbi.value = "c" depth <= 1)");
  ASSERT_EQ(r.status, 200) << r.body;
  j = json::parse(r.body);
  EXPECT_EQ(j["nodes"], json::array()) << r.body;
  EXPECT_EQ(j["edges"], json::array()) << r.body;
}

// The edges of a recursive expansion are read without their end records (both
// ends are answered nodes): the answer names the ends by the edges' own keys.
TEST_P(QueryE2E, ExpansionEdgesNameTheirEnds) {
  MakeGraph();
  probe::Reply r = Query(admin_, R"(from hbi.value = "a" depth 2)");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  // Depth 1 reaches the cluster and depth 2 goes back along its other edge to b. c has no edge and
  // stays out.
  EXPECT_EQ(Ids(j["nodes"]), (std::set<std::string>{ids_["a"], ids_["ring"], ids_["b"]})) << r.body;
  std::set<std::pair<std::string, std::string>> ends;
  for (const auto& e : j["edges"]) ends.insert({e.value("from_node_id", ""), e.value("to_node_id", "")});
  // The pairs keep the stored direction: b to the cluster, although the walk went from the cluster
  // to b.
  EXPECT_EQ(ends, (std::set<std::pair<std::string, std::string>>{{ids_["a"], ids_["ring"]}, {ids_["b"], ids_["ring"]}}))
      << r.body;
}

TEST_P(QueryE2E, ExecuteRefusals) {
  // An empty error means that only the status is checked, not the text.
  struct Case {
    std::string body;
    int status;
    std::string error;
    int64_t offset;  // -1: no offset key
  } cases[] = {
      {"", 400, "", -1},
      {R"({"query":"hbi","bogus":1})", 400, "", -1},
      {R"({"query":""})", 400, "query is required", -1},
      {R"({"params":{}})", 400, "query is required", -1},
      {R"({"query":"query { hbi"})", 400, "expected '}', got \"\"", 11},
      {R"({"query":"hbi limit x"})", 400, "limit requires a number", 4},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Post(admin_, "/graph/query", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << ": " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error) << tc.body;
    }
    json j = json::parse(r.body, nullptr, false);
    // Offsets count from zero within the query text, not the body. "query { hbi" has 11
    // characters, so 11 is its end; "hbi limit x" is refused at the word limit, position 4, not at
    // the x.
    if (tc.offset >= 0) {
      EXPECT_EQ(j.value("offset", int64_t{-1}), tc.offset) << tc.body << ": " << r.body;
    } else {
      EXPECT_FALSE(j.is_object() && j.contains("offset")) << tc.body << ": " << r.body;
    }
  }
  // Without a session the authentication guard answers first.
  EXPECT_EQ(s_->Do("POST", "/api/v1/graph/query", {{"Content-Type", "application/json"}}, R"({"query":"hbi"})").status,
            401);
}

TEST_P(QueryE2E, ParseAnswers) {
  // The whole answer is compared, so an extra key fails too. An empty query is valid here, without
  // kind or name, though the execute route refuses it.
  struct Case {
    std::string body;
    json want;
  } cases[] = {
      {R"({"query":""})", {{"valid", true}}},
      {R"({})", {{"valid", true}}},
      {R"({"query":"query q1 { hbi } limit 5"})", {{"valid", true}, {"kind", 0}, {"name", "q1"}}},
      {R"({"query":"count hbi"})", {{"valid", true}, {"kind", 3}, {"name", ""}}},
      {R"({"query":"mutation add { hbi.value = \"a\" }"})", {{"valid", true}, {"kind", 1}, {"name", "add"}}},
      {R"({"query":"query { hbi"})", {{"valid", false}, {"error", "expected '}', got \"\""}, {"offset", 11}}},
      {R"({"query":"hbi; ;"})",
       {{"valid", false}, {"error", "expected node type name (e.g. cluster, hbi), got \";\""}, {"offset", 5}}},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Post(admin_, "/graph/query/parse", tc.body);
    // A syntax error is still a 200 with valid false; in "hbi; ;" the second semicolon sits at
    // offset 5. Only a body that is not JSON gets a 400, as checked below.
    EXPECT_EQ(r.status, 200) << tc.body << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), tc.want) << tc.body;
  }
  probe::Reply r = Post(admin_, "/graph/query/parse", "{");
  EXPECT_EQ(r.status, 400) << r.body;
  // Nothing ran: a parsed mutation wrote no node.
  EXPECT_EQ(json::parse(Query(admin_, "count hbi").body).value("aggregate_count", -1), 0);
}

TEST_P(QueryE2E, ApiKeyScopes) {
  MakeGraph();
  // scopes is JSON array text pasted into the body as it stands. The returned headers carry only
  // the key, as Basic key_id:secret, and no session, so the key's scopes alone decide.
  auto key = [&](const std::string& scopes) {
    probe::Reply created = Post(admin_, "/auth/api-keys/", R"({"name":"ci","scopes":)" + scopes + "}");
    EXPECT_EQ(created.status, 201) << created.body;
    json k = json::parse(created.body, nullptr, false);
    return probe::Headers{{"Authorization", "Basic " + probe::Base64(k.value("key_id", "") + ":" + k.value("secret", ""))},
                          {"Content-Type", "application/json"}};
  };
  const probe::Headers reader = key(R"(["graph:read"])");
  const probe::Headers admin_key = key(R"(["admin"])");

  probe::Reply r = Query(reader, R"(hbi.value = "a")");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Ids(json::parse(r.body)["nodes"]), std::set<std::string>{ids_["a"]});
  r = Query(reader, "count hbi");
  EXPECT_EQ(r.status, 200) << r.body;
  // Reads and writes share one POST route, and the same key just read through it, so the refusal
  // must come from what the query does.
  for (const std::string q : {R"(mutation { hbi.value = "z" hbi.hash_type = "sha256" })", R"(delete hbi.value = "c")"}) {
    r = Query(reader, q);
    EXPECT_EQ(r.status, 403) << q << ": " << r.body;
    EXPECT_EQ(ErrorText(r), "missing required scope: graph:write") << q;
  }
  // The scope guard in front of the parse route wants graph:write for a POST.
  EXPECT_EQ(Post(reader, "/graph/query/parse", R"({"query":"hbi"})").status, 403);
  EXPECT_EQ(json::parse(Query(admin_, "count hbi").body)["aggregate_count"], 3);

  r = Query(admin_key, R"(delete hbi.value = "c")");
  // Only the scope refusal is ruled out here; the delete's own result is not checked.
  EXPECT_NE(ErrorText(r), "missing required scope: graph:write") << r.body;
  EXPECT_EQ(Post(admin_key, "/graph/query/parse", R"({"query":"hbi"})").status, 200);
}

TEST_P(QueryE2E, TenantQueryLimiter) {
  ASSERT_EQ(s_->Do("PUT", "/api/v1/admin/config/", admin_, R"({"rate_limit_query_per_min":3})").status, 200);
  std::string out = s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + kTenantB +
                            "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'Beta')");
  // The output differs by database: either nothing, or PostgreSQL's command tag for one inserted
  // row.
  ASSERT_TRUE(out.empty() || out == "INSERT 0 1") << out;
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000e1", "beta@example.com", kTenantB);
  // This operator belongs to the second tenant, so its queries count apart from the admin's.
  const probe::Headers beta = SignIn(*s_, "beta@example.com");

  // These use up the limit of three exactly, so the next query is the first one refused.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Query(admin_, "hbi").status, 200) << i;
  probe::Reply r = Query(admin_, "hbi");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.Header("retry-after"), "60");
  json j = json::parse(r.body, nullptr, false);
  EXPECT_EQ(j.value("error", ""), "query rate limit exceeded \u2014 max 3 per minute");
  EXPECT_EQ(j.value("source", ""), "nq-tenant-query-limit");
  // The parse route is not limited, and another tenant still passes.
  EXPECT_EQ(Post(admin_, "/graph/query/parse", R"({"query":"hbi"})").status, 200);
  EXPECT_EQ(Query(beta, "hbi").status, 200);
  // Refusals are stored in windows; stopping stores the open one.
  ASSERT_EQ(s_->process().Stop(SIGTERM), 0);
  // One refusal above gives one row. The query reads the database after the server has ended.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM security_events WHERE event_type = 'rate_limit_tenant'"), "1");
}

// Counts an index answers take no heavy query's place: a burst of them from
// one tenant, all at once, is held back by the per-minute limiter alone.
TEST_P(QueryE2E, ABurstOfIndexedCountsMeetsOnlyTheMinuteLimiter) {
  // Must equal the limit set in the next statement: all 32 pass and the 33rd query is refused.
  // Change both together.
  constexpr int kBurst = 32;
  ASSERT_EQ(s_->Do("PUT", "/api/v1/admin/config/", admin_, R"({"rate_limit_query_per_min":32})").status, 200);
  MakeGraph();
  std::vector<std::future<probe::Reply>> answers;
  for (int i = 0; i < kBurst; ++i) {
    // std::launch::async forces a thread per query; the default policy may defer a call until
    // get(), which would run them one by one. The index is captured by value because the loop goes
    // on changing it.
    answers.push_back(std::async(std::launch::async, [&, i] {
      return Query(admin_, i % 2 ? "count hbi" : "count hbi.value = \"a\"");
    }));
  }
  // Collecting every answer first makes sure all 32 queries have been counted before the one that
  // must be refused.
  for (auto& a : answers) {
    probe::Reply r = a.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  probe::Reply r = Query(admin_, "count hbi");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.Header("retry-after"), "60");
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("source", ""), "nq-tenant-query-limit") << r.body;
}

TEST_P(QueryE2E, Introspection) {
  auto get = [&] {
    probe::Reply r = s_->Do("GET", "/api/v1/graph/schema/introspect", admin_);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  json j = get();
  ASSERT_EQ(j["node_types"].size(), 8u) << j.dump();
  const std::vector<std::string> columns = {"tlp",  "verdict",        "first_observed", "last_observed", "namespace",
                                            "note", "semantic_label", "labels",         "consortium",    "id"};
  std::vector<std::string> names;
  for (const auto& n : j["node_types"]) {
    names.push_back(n["name"]);
    const auto props = n["properties"].get<std::vector<std::string>>();
    // Guards the iterator arithmetic below, which would step before the start of a shorter list.
    ASSERT_GE(props.size(), columns.size()) << n.dump();
    // The shared columns close every type's list in this order; whatever comes before them is the
    // type's own.
    EXPECT_EQ(std::vector<std::string>(props.end() - columns.size(), props.end()), columns) << n.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cluster", "hbi", "nbi", "detection", "account", "event", "system",
                                             "software_product"}));
  EXPECT_EQ(j["node_types"][1]["description"], "Host-Based Indicator \u2014 file hash, registry key, process artifact");
  ASSERT_EQ(j["edge_types"].size(), 8u);
  EXPECT_EQ(j["edge_types"][0], (json{{"name", "attributed_to"},
                                      {"description", "A cluster is attributed to an account"},
                                      {"from", {"account"}},
                                      {"to", {"cluster"}}}));
  EXPECT_EQ(j["edge_types"][7]["name"], "runs_software");
  EXPECT_EQ(j["edge_types"][7]["description"], "");
  EXPECT_FALSE(j.contains("allowed_labels"));

  // A property seen on the tenant's nodes joins its type's list once.
  NewNode({{"type_name", "hbi"}, {"properties", {{"value", "a"}, {"hash_type", "md5"}, {"family", "x"}}}});
  ASSERT_EQ(s_->Do("PUT", "/api/v1/graph/schema/labels", admin_, R"({"allowed_labels":{"env":["prod"]}})").status, 200);
  j = get();
  const auto hbi = j["node_types"][1]["properties"].get<std::vector<std::string>>();
  // Both properties are on the node just made, and each may be listed only once.
  EXPECT_EQ(std::count(hbi.begin(), hbi.end(), "family"), 1) << j.dump();
  EXPECT_EQ(std::count(hbi.begin(), hbi.end(), "value"), 1) << j.dump();
  // The ten shared columns and two of the cluster's own: the new hash's properties did not spread
  // to another type.
  EXPECT_EQ(j["node_types"][0]["properties"].size(), 12u);
  EXPECT_EQ(j["allowed_labels"], (json{{"env", {"prod"}}}));
}

// TEST_P bodies run only when instantiated; each value becomes GetParam(), the name of the
// database to start on.
INSTANTIATE_TEST_SUITE_P(Backends, QueryE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
