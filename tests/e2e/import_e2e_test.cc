// The graph import routes against the real nqdb on both databases: JSON bulk
// lists with their limits and per-item errors, CSV node files and STIX
// bundles, each answered 201, 207 or 400.
#include "../pg_required.h"
#include "e2e_backend.h"
#include "e2e_session.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

constexpr const char* kAdmin = "ops@example.com";
constexpr const char* kPassword = "Correct-Horse-9";
constexpr const char* kBoundary = "nqimportboundary";

class ImportE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!BackendServer::Available(GetParam())) NQ_SKIP_WITHOUT_PG();
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"});
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    probe::Reply in = s_->Do("POST", "/api/v1/login/", {{"Content-Type", "application/json"}},
                             json{{"email", kAdmin}, {"password", kPassword}}.dump());
    ASSERT_EQ(in.status, 200) << in.body;
    sid_ = json::parse(in.body).value("sessionid", "");
  }

  probe::Reply Post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return s_->Do("POST", "/api/v1" + path, {{"sessionid", sid_}, {"Content-Type", type}}, body);
  }
  // The file as the multipart field `field`.
  probe::Reply Upload(const std::string& path, const std::string& file, const std::string& field = "file") {
    std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"in.dat\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" +
                       kBoundary + "--\r\n";
    return Post(path, body, std::string("multipart/form-data; boundary=") + kBoundary);
  }
  // The newest import job of `kind`.
  json Job(const std::string& kind) {
    probe::Reply r = s_->Do("GET", "/api/v1/graph/import/jobs", {{"sessionid", sid_}});
    EXPECT_EQ(r.status, 200) << r.body;
    const json all = json::parse(r.body, nullptr, false);
    for (const json& j : all["jobs"]) {
      if (j["kind"] == kind) return j;
    }
    ADD_FAILURE() << "no " << kind << " job in " << r.body;
    return json::object();
  }
  json Node(const std::string& id) {
    probe::Reply r = s_->Do("GET", "/api/v1/graph/nodes/" + id, {{"sessionid", sid_}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::unique_ptr<BackendServer> s_;
  std::string sid_;
};

json Hbi(const std::string& value) {
  return {{"type_name", "hbi"}, {"properties", {{"value", value}, {"hash_type", "sha256"}}}};
}

TEST_P(ImportE2E, BulkRequestLimitsAndRefusals) {
  json many = json::array();
  for (int i = 0; i < 1001; ++i) many.push_back(json::object());
  json thousand = many;
  thousand.erase(thousand.begin());
  struct Case {
    std::string path;
    json body;
    std::string error;
  } cases[] = {
      {"/graph/bulk", json::object(), "at least one node or edge is required"},
      {"/graph/bulk", {{"nodes", many}}, "maximum 1000 nodes per request"},
      {"/graph/bulk", {{"nodes", thousand}, {"edges", many}}, "maximum 1000 edges per request"},
      {"/graph/bulk", {{"nodes", json::array({{{"type_name", "hbi"}, {"bogus", 1}}})}}, ""},
      {"/graph/edges/bulk", json::object(), "edges array is required and must be non-empty"},
      {"/graph/edges/bulk", {{"edges", many}}, "maximum 1000 edges per request"},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Post(tc.path, tc.body.dump());
    EXPECT_EQ(r.status, 400) << tc.path << " " << r.body.substr(0, 200);
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error);
    }
  }
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), "0");
}

TEST_P(ImportE2E, BulkReportsEachItemAndChoosesTheStatus) {
  // Nothing created: 400 with the whole result.
  probe::Reply r = Post("/graph/bulk", json{{"nodes", json::array({{{"tlp", "white"}}})}}.dump());
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"nodes_created":0,"edges_created":0,"node_ids":[],"edge_ids":[],
                                                 "errors":["node[0]: type_name is required"]})"));

  // All good: 201 without an errors key; the semantic label is set after the write.
  json good = Hbi("aaa");
  good["semantic_label"] = "seen";
  r = Post("/graph/bulk", json{{"nodes", json::array({good, Hbi("bbb")})}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  json ok = json::parse(r.body);
  EXPECT_EQ(ok["nodes_created"], 2);
  EXPECT_FALSE(ok.contains("errors"));
  ASSERT_EQ(ok["node_ids"].size(), 2u);
  const std::string a = ok["node_ids"][0], b = ok["node_ids"][1];
  EXPECT_EQ(s_->Sql("SELECT semantic_label FROM graph_nodes WHERE id = '" + a + "'"), "seen");
  EXPECT_EQ(s_->Sql("SELECT source_system FROM graph_nodes WHERE id = '" + b + "'"), "bulk_import");

  // Mixed: 207, errors in processing order; a bad from_node_id hides the to_node_id check.
  json bad_tlp = Hbi("ccc");
  bad_tlp["tlp"] = "RED";
  json edges = json::array({
      {{"type_name", "leads_to"}, {"from_node_id", a}, {"to_node_id", b}},
      {{"type_name", "leads_to"}, {"from_node_id", "nope"}, {"to_node_id", "nope"}},
      {{"type_name", "leads_to"}, {"from_node_id", a}, {"to_node_id", "nope"}},
      {{"from_node_id", a}, {"to_node_id", b}},
  });
  r = Post("/graph/bulk", json{{"nodes", json::array({Hbi("ddd"), bad_tlp})}, {"edges", edges}}.dump());
  ASSERT_EQ(r.status, 207) << r.body;
  json mixed = json::parse(r.body);
  EXPECT_EQ(mixed["nodes_created"], 1);
  EXPECT_EQ(mixed["edges_created"], 1);
  EXPECT_EQ(mixed["errors"], json::parse(R"([
      "node[1]: invalid tlp level \"RED\": must be one of [white green amber red]",
      "edge[1]: invalid from_node_id", "edge[2]: invalid to_node_id", "edge[3]: type_name is required"])"));

  // The edge-only route counts edges alone; a failed edge write keeps the store's text.
  r = Post("/graph/edges/bulk",
           json{{"edges", json::array({{{"type_name", "leads_to"}, {"from_node_id", b}, {"to_node_id", a}},
                                       {{"type_name", "leads_to"},
                                        {"from_node_id", a},
                                        {"to_node_id", "00000000-0000-4000-8000-000000000099"}}})}}
               .dump());
  ASSERT_EQ(r.status, 207) << r.body;
  json eb = json::parse(r.body);
  EXPECT_EQ(eb["edges_created"], 1);
  ASSERT_EQ(eb["errors"].size(), 1u);
  EXPECT_EQ(eb["errors"][0].get<std::string>().rfind("edge[1]: ", 0), 0u) << eb;
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_edges"), "2");
}

TEST_P(ImportE2E, CsvRowsBecomeNodesWithRowNumberedErrors) {
  // A byte-order mark, a bad TLP case, an empty type, a short row, a good
  // row and two rows of types that are neither base types nor declared: they
  // are written as any other, and the job warns of them.
  const std::string file =
      "\xEF\xBB\xBF Type ,TLP,Value,Note\r\n"
      "hbi,green,abc,\n"
      "hbi,Green,def,x\n"
      " ,white,ghi,x\n"
      "hbi,amber\n"
      "nbi,,1.2.3.4, first\n"
      "malware,white,\"two\nlines\",x\n"
      "tool,amber,t,\n";
  probe::Reply r = Upload("/graph/import/csv", file);
  ASSERT_EQ(r.status, 207) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["nodes_created"], 4);
  EXPECT_TRUE(j["edge_ids"].is_null());
  ASSERT_EQ(j["errors"].size(), 3u) << j;
  EXPECT_EQ(j["errors"][0], "row[4]: type_name is empty");
  EXPECT_EQ(j["errors"][1], "row[5]: record on line 5: wrong number of fields");
  EXPECT_EQ(j["errors"][2], "row[3]: invalid tlp level \"Green\": must be one of [white green amber red]");
  // The job counts the file's rows, those written and those refused, keeps
  // the answer's errors, and apart from them the rows of undeclared types.
  json job = Job("csv");
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["items_total"], 7);
  EXPECT_EQ(job["items_written"], 4);
  EXPECT_EQ(job["items_failed"], 3);
  EXPECT_EQ(job["errors"], j["errors"]);
  EXPECT_EQ(job["items_undeclared_type"], 2);
  EXPECT_EQ(job["warnings"], json::array({"row[7]: node type \"malware\" is not declared by the active schema",
                                          "row[8]: node type \"tool\" is not declared by the active schema"}));
  json first = Node(j["node_ids"][0]);
  EXPECT_EQ(first["type_name"], "hbi");
  EXPECT_EQ(first["tlp"], "green");
  EXPECT_EQ(first["properties"], json({{"value", "abc"}}));
  json second = Node(j["node_ids"][1]);
  EXPECT_EQ(second["tlp"], "white");
  EXPECT_EQ(second["properties"], json({{"value", "1.2.3.4"}, {"note", "first"}}));
  json third = Node(j["node_ids"][2]);
  EXPECT_EQ(third["type_name"], "malware");
  EXPECT_EQ(third["properties"], json({{"value", "two\nlines"}, {"note", "x"}}));
  EXPECT_EQ(Node(j["node_ids"][3])["type_name"], "tool");

  struct Case {
    std::string file;
    std::string error;
  } refused[] = {
      {"", "could not read CSV header: EOF"},
      {"value,tlp\nabc,white\n", "CSV must have a 'type_name' or 'type' column"},
      {"type,value\n,abc\n", "row[2]: type_name is empty"},
  };
  for (const auto& tc : refused) {
    r = Upload("/graph/import/csv", tc.file);
    EXPECT_EQ(r.status, 400) << r.body;
    json e = json::parse(r.body, nullptr, false);
    EXPECT_EQ(e["nodes_created"], 0) << r.body;
    EXPECT_EQ(e["errors"], json::array({tc.error})) << r.body;
  }
  r = Upload("/graph/import/csv", "type\nhbi\n", "other");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), "file is required (multipart form field 'file')");
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), "4");
}

TEST_P(ImportE2E, StixBundleMapsObjectsAndRelationships) {
  json bundle = {
      {"type", "bundle"},
      {"id", "bundle--1"},
      {"objects",
       json::array({
           {{"type", "indicator"},
            {"id", "indicator--a"},
            {"pattern", "[ipv4-addr:value = '10.0.0.1']"},
            {"pattern_type", "stix"},
            {"valid_from", "2024-01-01T00:00:00Z"},
            {"description", nullptr}},
           {{"type", "intrusion-set"}, {"id", "intrusion-set--b"}, {"name", "Ring"}},
           {{"type", "identity"}, {"id", "identity--c"}, {"name", "Acme"}},
           {{"type", "marking-definition"}, {"id", "marking-definition--x"}},
           {{"type", "relationship"},
            {"id", "relationship--1"},
            {"relationship_type", "attributed-to"},
            {"source_ref", "indicator--a"},
            {"target_ref", "identity--c"}},
           {{"type", "relationship"},
            {"id", "relationship--2"},
            {"relationship_type", "indicates"},
            {"source_ref", "indicator--a"},
            {"target_ref", "malware--gone"}},
       })}};
  probe::Reply r = Post("/graph/import/stix", bundle.dump());
  ASSERT_EQ(r.status, 207) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["nodes_created"], 3);
  EXPECT_EQ(j["edges_created"], 1);
  EXPECT_EQ(j["schema_adopted"], false);
  EXPECT_EQ(j["errors"], json::array({"relationship[1]: source or target not found in bundle "
                                      "(source=indicator--a, target=malware--gone)"}));
  json nbi = Node(j["node_ids"][0]);
  EXPECT_EQ(nbi["type_name"], "nbi");
  EXPECT_EQ(nbi["tlp"], "white");
  EXPECT_EQ(nbi["properties"], json({{"valid_from", "2024-01-01T00:00:00Z"},
                                     {"pattern", "[ipv4-addr:value = '10.0.0.1']"},
                                     {"pattern_type", "stix"},
                                     {"stix_id", "indicator--a"},
                                     {"value", "10.0.0.1"},
                                     {"indicator_type", "ip"}}));
  EXPECT_EQ(Node(j["node_ids"][1])["type_name"], "cluster");
  json account = Node(j["node_ids"][2]);
  EXPECT_EQ(account["type_name"], "account");
  EXPECT_EQ(account["properties"]["username"], "Acme");
  EXPECT_EQ(s_->Sql("SELECT type_name FROM graph_edges"), "stix_attributed_to");
  // The marking definition maps to nothing: five items, four written.
  json job = Job("stix");
  EXPECT_EQ(job["items_total"], 5);
  EXPECT_EQ(job["items_written"], 4);
  EXPECT_EQ(job["items_failed"], 1);

  // The same bundle as an uploaded file; an empty bundle; the refusals.
  r = Upload("/graph/import/stix", R"({"type":"bundle","objects":[]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"nodes_created":0,"edges_created":0,"node_ids":[],"edge_ids":[],
                                                 "errors":null,"schema_adopted":false})"));
  r = Post("/graph/import/stix", R"({"type":"Bundle","objects":[]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), "expected STIX bundle (type='bundle')");
  for (const std::string body : {"{", R"({"type":"bundle","objects":{}})", R"({"type":7})", "[]"}) {
    r = Post("/graph/import/stix", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(ErrorText(r).rfind("invalid STIX JSON: ", 0), 0u) << body << " -> " << r.body;
  }
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), "3");
}

// The TLP of an imported object is the strictest of its markings: the
// standard TLP 1.0 and 2.0 definitions by id, and the bundle's own TLP
// definitions (wherever in the bundle they come); never below white.
TEST_P(ImportE2E, StixMarkingsSetTheStoredTLP) {
  auto indicator = [](const std::string& id, json refs) {
    json o = {{"type", "indicator"}, {"id", id}, {"pattern", "[domain-name:value = '" + id + ".example']"}};
    if (!refs.is_null()) o["object_marking_refs"] = std::move(refs);
    return o;
  };
  const std::string amber1 = "marking-definition--f88d31f6-486f-44da-b317-01333bde0b82";
  const std::string green1 = "marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da";
  const std::string red1 = "marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed";
  const std::string clear2 = "marking-definition--94868c89-83c2-464b-929b-a1a8aa3c8487";
  const std::string strict2 = "marking-definition--939a9414-2ddd-4d32-a0cd-375ea402b003";
  const std::string red2 = "marking-definition--e828b379-4e03-4974-9ac4-e53a884c97c1";
  struct Case {
    json object;
    std::string tlp;
  } cases[] = {
      {indicator("indicator--amber1", {amber1}), "amber"},
      {indicator("indicator--strict2", {strict2}), "amber"},
      {indicator("indicator--clear2", {clear2}), "white"},
      {indicator("indicator--red2", {red2}), "red"},
      {indicator("indicator--both", {green1, red1}), "red"},
      {indicator("indicator--own-later", {"marking-definition--own-red"}), "red"},
      {indicator("indicator--own-tlp2", {"marking-definition--own-green"}), "green"},
      {indicator("indicator--statement", {"marking-definition--statement"}), "white"},
      {indicator("indicator--unmarked", nullptr), "white"},
  };
  json objects = json::array();
  for (const auto& tc : cases) objects.push_back(tc.object);
  json granular = indicator("indicator--granular", nullptr);
  granular["granular_markings"] = json::array({{{"marking_ref", amber1}, {"selectors", {"description"}}}});
  objects.push_back(granular);
  objects.push_back({{"type", "marking-definition"},
                     {"id", "marking-definition--own-red"},
                     {"definition_type", "tlp"},
                     {"definition", {{"tlp", "red"}}}});
  objects.push_back({{"type", "marking-definition"},
                     {"id", "marking-definition--own-green"},
                     {"name", "TLP:GREEN"},
                     {"extensions",
                      {{"extension-definition--60a3c5c5-0d10-413e-aab3-9e08dde9e88d",
                        {{"extension_type", "property-extension"}, {"tlp_2_0", "green"}}}}}});
  objects.push_back({{"type", "marking-definition"},
                     {"id", "marking-definition--statement"},
                     {"definition_type", "statement"},
                     {"definition", {{"statement", "Copyright"}}}});
  objects.push_back({{"type", "relationship"},
                     {"id", "relationship--red"},
                     {"relationship_type", "related-to"},
                     {"source_ref", "indicator--unmarked"},
                     {"target_ref", "indicator--clear2"},
                     {"object_marking_refs", {red2}}});
  objects.push_back({{"type", "relationship"},
                     {"id", "relationship--plain"},
                     {"relationship_type", "related-to"},
                     {"source_ref", "indicator--clear2"},
                     {"target_ref", "indicator--unmarked"}});
  probe::Reply r = Post("/graph/import/stix", json{{"type", "bundle"}, {"objects", objects}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  json j = json::parse(r.body);
  ASSERT_EQ(j["node_ids"].size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Node(j["node_ids"][i])["tlp"], cases[i].tlp) << cases[i].object.dump();
  }
  EXPECT_EQ(Node(j["node_ids"][std::size(cases)])["tlp"], "amber");
  ASSERT_EQ(j["edge_ids"].size(), 2u);
  EXPECT_EQ(s_->Sql("SELECT tlp FROM graph_edges WHERE id = '" + j["edge_ids"][0].get<std::string>() + "'"), "red");
  EXPECT_EQ(s_->Sql("SELECT tlp FROM graph_edges WHERE id = '" + j["edge_ids"][1].get<std::string>() + "'"), "white");
}

INSTANTIATE_TEST_SUITE_P(Backends, ImportE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
