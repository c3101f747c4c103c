// Bad input on every graph route against the real nqdb, on both databases:
// malformed ids in paths and queries, each body member given a value of the
// wrong JSON type, malformed times, huge numbers, texts holding U+0000 (which
// PostgreSQL cannot store) and bodies of the wrong shape. Each is answered
// with a 4xx and the route's own text or "invalid request body", never a 5xx,
// and changes nothing.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;

const std::string kBody = "invalid request body";

// The JSON kind a body member takes, and values of other kinds for it.
enum class Kind { kText, kBool, kObject, kList, kTime };

std::vector<std::string> WrongValues(Kind k) {
  const std::string nul = R"("a\u0000b")";
  const std::string huge = "123456789012345678901234567890";
  switch (k) {
    case Kind::kText: return {"1", "true", "{}", R"(["a"])", nul, huge};
    case Kind::kBool: return {R"("yes")", "1", "{}"};
    case Kind::kObject: return {R"("x")", "5", "[1]", "true", huge, R"({"k":)" + nul + "}"};
    case Kind::kList: return {R"("x")", "{}", "7", "[" + nul + "]"};
    case Kind::kTime:  // the last two lie outside years 1 to 9999 in UTC, which PostgreSQL cannot keep
      return {R"("2024-13-45T99:00:00Z")", R"("yesterday")",           R"("2024-05-01")", "5",
              R"("0000-01-01T00:00:00Z")",  R"("9999-12-31T23:59:59-23:59")"};
  }
  return {};
}

class GraphBadInputE2E : public SignedInTest {};

TEST_P(GraphBadInputE2E, EveryRouteAnswersBadInputWithA4xx) {
  const std::string node =
      NewNode({{"type_name", "hbi"}, {"properties", {{"value", "v"}, {"hash_type", "sha256"}}}});
  const std::string cluster = NewNode({{"type_name", "cluster"}, {"properties", {{"name", "c"}}}});
  probe::Reply edge_made = Call(admin_, "POST", "/graph/edges",
                                json{{"type_name", "forms"}, {"from_node_id", node}, {"to_node_id", cluster}}.dump());
  ASSERT_EQ(edge_made.status, 201) << edge_made.body;
  const std::string edge = json::parse(edge_made.body)["id"];
  probe::Reply version_made = Call(admin_, "POST", "/graph/schema/versions", R"({"version":"1.0.0"})");
  ASSERT_EQ(version_made.status, 201) << version_made.body;
  const std::string version = json::parse(version_made.body)["id"];
  probe::Reply record_made = Call(admin_, "POST", "/cluster/", R"({"name":"k"})");
  ASSERT_EQ(record_made.status, 201) << record_made.body;
  const std::string record = json::parse(record_made.body)["id"];
  const std::string before = s_->Sql(
      "SELECT (SELECT COUNT(*) FROM graph_nodes) || '/' || (SELECT COUNT(*) FROM graph_edges) || '/' || "
      "(SELECT COUNT(*) FROM graph_schema_versions) || '/' || (SELECT COUNT(*) FROM clusters) || '/' || "
      "(SELECT COUNT(*) FROM cluster_ownerships)");

  std::vector<Case> cases;
  // Each member with values of the wrong kind, the rest of the body valid.
  struct Route {
    std::string method, path;
    json base;
    std::vector<std::pair<std::string, Kind>> members;
  };
  const json hbi = {{"type_name", "hbi"}, {"properties", {{"value", "w"}, {"hash_type", "sha256"}}}};
  const json link = {{"type_name", "leads_to"}, {"from_node_id", node}, {"to_node_id", node}};
  const std::vector<std::pair<std::string, Kind>> record_members = {
      {"name", Kind::kText},       {"risk", Kind::kText},        {"resource_level", Kind::kText},
      {"categorization", Kind::kText}, {"description", Kind::kText}, {"destructive", Kind::kBool},
      {"aliases", Kind::kList},    {"motivations", Kind::kList}};
  const std::vector<Route> routes = {
      {"POST", "/graph/nodes", hbi,
       {{"type_name", Kind::kText}, {"tlp", Kind::kText}, {"schema_version_id", Kind::kText},
        {"properties", Kind::kObject}, {"first_observed", Kind::kTime}, {"last_observed", Kind::kTime}}},
      {"PUT", "/graph/nodes/" + node, json::object(),
       {{"tlp", Kind::kText}, {"properties", Kind::kObject}, {"note", Kind::kText}, {"archived", Kind::kBool}}},
      {"POST", "/graph/nodes/" + cluster + "/source-references", json::object(), {{"url", Kind::kText}}},
      {"POST", "/graph/nodes/insights", json::object(), {{"node_ids", Kind::kList}}},
      {"PUT", "/graph/nodes/" + node + "/labels", json::object(), {{"labels", Kind::kObject}}},
      {"POST", "/graph/edges", link,
       {{"type_name", Kind::kText}, {"from_node_id", Kind::kText}, {"to_node_id", Kind::kText},
        {"confidence", Kind::kText}, {"source_type", Kind::kText}, {"schema_version_id", Kind::kText},
        {"properties", Kind::kObject}}},
      {"PUT", "/graph/schema/labels", json::object(), {{"allowed_labels", Kind::kObject}}},
      {"PUT", "/graph/schema/semantic-labels", json::object(), {{"allowed_semantic_labels", Kind::kObject}}},
      {"POST", "/graph/schema/versions", json::object(), {{"version", Kind::kText}}},
      {"PUT", "/graph/schema/versions/" + version + "/type-definitions", json::object(),
       {{"type_definitions", Kind::kObject}}},
      {"POST", "/graph/schema/versions/adopt-community", json::object(), {{"community_schema_id", Kind::kText}}},
      {"POST", "/graph/clusters/" + cluster + "/merge", json::object(), {{"target_id", Kind::kText}}},
      {"POST", "/cluster/", {{"name", "z"}}, record_members},
      {"PUT", "/cluster/" + record + "/", json::object(), record_members},
      {"PUT", "/cluster/" + cluster + "/ownership/", json::object(),
       {{"group_id", Kind::kText}, {"owner_user_ids", Kind::kList}, {"enforced", Kind::kBool}}},
      {"PATCH", "/cluster/" + cluster + "/ownership/", json::object(),
       {{"enforced", Kind::kBool}, {"mode", Kind::kText}}},
  };
  for (const auto& r : routes) {
    for (const auto& [member, kind] : r.members) {
      for (const auto& value : WrongValues(kind)) {
        json rest = r.base;
        rest.erase(member);
        std::string body = rest.dump();
        body.insert(1, "\"" + member + "\":" + value + (rest.empty() ? "" : ","));
        cases.push_back({r.method, r.path, body, 400, kBody});
      }
    }
    // Bodies of the wrong shape.
    for (const char* shape : {"[]", "[{}]", "1", R"("s")", "{", "{}x", "1e400"}) {
      cases.push_back({r.method, r.path, shape, 400, kBody});
    }
  }

  // Malformed ids in the path, each route with its own text.
  struct PathRoute {
    std::string method, path, text;  // the path with %s for the id
  };
  const std::vector<PathRoute> by_id = {
      {"GET", "/graph/nodes/%s", "invalid id"},
      {"PUT", "/graph/nodes/%s", "invalid id"},
      {"DELETE", "/graph/nodes/%s", "invalid id"},
      {"GET", "/graph/nodes/%s/neighbors", "invalid id"},
      {"GET", "/graph/nodes/%s/property-changes", "invalid node id"},
      {"POST", "/graph/nodes/%s/source-references", "invalid id"},
      {"PUT", "/graph/nodes/%s/labels", "invalid node id"},
      {"GET", "/graph/edges/%s", "invalid id"},
      {"DELETE", "/graph/edges/%s", "invalid id"},
      {"GET", "/graph/schema/versions/%s", "invalid id"},
      {"PUT", "/graph/schema/versions/%s/type-definitions", "invalid id"},
      {"POST", "/graph/schema/versions/%s/publish", "invalid id"},
      {"POST", "/graph/schema/versions/%s/rollback", "invalid id"},
      {"POST", "/graph/clusters/%s/merge", "invalid id"},
      {"POST", "/graph/clusters/%s/unmerge", "invalid id"},
      {"GET", "/graph/clusters/%s/overlap", "invalid id"},
      {"GET", "/cluster/%s/", "invalid id"},
      {"PUT", "/cluster/%s/", "invalid id"},
      {"GET", "/cluster/%s/ownership/", "invalid cluster id"},
      {"PUT", "/cluster/%s/ownership/", "invalid cluster id"},
      {"PATCH", "/cluster/%s/ownership/", "invalid cluster id"},
      {"DELETE", "/cluster/%s/ownership/", "invalid cluster id"},
      {"POST", "/pending-changes/%s/approve/", "invalid id"},
      {"POST", "/pending-changes/%s/reject/", "invalid id"},
  };
  for (const auto& r : by_id) {
    for (const char* id :
         {"nope", "00000000-0000-4000-8000-00000000000g", "%00", "00000000-0000-4000-8000-0000000000001"}) {
      std::string path = r.path;
      path.replace(path.find("%s"), 2, id);
      cases.push_back({r.method, path, "{}", 400, r.text});
    }
  }

  // Malformed ids and texts in queries. A filter on a text that no row can
  // hold (U+0000, bytes that are not UTF-8) matches nothing.
  const std::vector<Case> queries = {
      {"GET", "/graph/edges?from_node_id=nope", "", 400, "parsing from_node_id filter: invalid UUID length: 4"},
      {"GET", "/graph/edges?to_node_id=nope", "", 400, "parsing to_node_id filter: invalid UUID length: 4"},
      {"GET", "/graph/edges?type_name=%00", "", 200, "[]"},
      {"GET", "/graph/edges?type_name=%FF", "", 200, "[]"},
      {"GET", "/graph/nodes?ids=nope", "", 400, R"(invalid id "nope")"},
      {"GET", "/graph/nodes?type_name=%00", "", 200, "[]"},
      {"GET", "/graph/nodes?type_name=%FF", "", 200, "[]"},
      {"GET", "/graph/nodes?q=%00", "", 200, "[]"},
      {"GET", "/graph/nodes?q=%C3", "", 200, "[]"},
      {"GET", "/graph/clusters/" + cluster + "/overlap?other=nope", "", 400, "invalid or missing other"},
      {"GET", "/graph/distinct-values?key=%00", "", 400, "unsupported key (allowed: semantic_label, malware_family)"},
  };
  cases.insert(cases.end(), queries.begin(), queries.end());

  for (auto& tc : cases) tc.path = "/api/v1" + tc.path;
  Expect(*s_, admin_, cases);

  // Huge limits fall back to the largest page.
  const std::vector<std::string> huge_limits = {
      "/graph/nodes?limit=99999999999999999999", "/graph/edges?limit=-99999999999999999999",
      "/graph/nodes/" + node + "/property-changes?limit=99999999999999999999",
      "/pending-changes/?limit=-99999999999999999999"};
  for (const auto& path : huge_limits) {
    probe::Reply r = Call(admin_, "GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  EXPECT_EQ(s_->Sql(
                "SELECT (SELECT COUNT(*) FROM graph_nodes) || '/' || (SELECT COUNT(*) FROM graph_edges) || '/' || "
                "(SELECT COUNT(*) FROM graph_schema_versions) || '/' || (SELECT COUNT(*) FROM clusters) || '/' || "
                "(SELECT COUNT(*) FROM cluster_ownerships)"),
            before);
  EXPECT_EQ(Call(admin_, "GET", "/graph/edges/" + edge).status, 200);
}

// Observed times in a node's properties outside years 1 to 9999 (in UTC) are
// kept as the property's text and not taken as the node's observed times, which
// PostgreSQL would store but could not read back for any list of the tenant.
TEST_P(GraphBadInputE2E, ObservedTimesNoDatabaseReadsBackStayText) {
  for (const std::string when : {"9999-12-31T23:59:59-23:59", "0000-01-01T00:00:00Z"}) {
    const std::string id = NewNode(
        {{"type_name", "hbi"}, {"properties", {{"value", "v-" + when}, {"hash_type", "sha256"}, {"first_observed", when}}}});
    probe::Reply got = Call(admin_, "GET", "/graph/nodes/" + id);
    ASSERT_EQ(got.status, 200) << got.body;
    const json node = json::parse(got.body);
    EXPECT_EQ(node.value("first_observed", ""), "0001-01-01T00:00:00Z") << got.body;  // none
    EXPECT_EQ(node["properties"].value("first_observed", ""), when) << got.body;
  }
  probe::Reply list = Call(admin_, "GET", "/graph/nodes?type_name=hbi");
  EXPECT_EQ(list.status, 200) << list.body;
}

INSTANTIATE_TEST_SUITE_P(Backends, GraphBadInputE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
