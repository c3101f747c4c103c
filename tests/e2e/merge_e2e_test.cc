// Cluster merges against the real nqdb: the overlap of two clusters'
// indicator sets, and a merge folded back by its unmerge, on both databases.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

// The tests build small graphs over the HTTP API with Node and Edge, then compare the replies with
// what Edges and plain SQL find in the database. The overlap test only reads the graph once it is
// built. The round trip is one long sequence in which each step needs the state left by the step
// before: refusals, merge, refusals on the archived source, unmerge. Refused requests go through
// Expect with their status and error text. kUnknown is a well-formed id of no node, so it passes
// the format check and gets 404 instead of 400.
const std::string kUnknown = "00000000-0000-4000-8000-0000000000ff";

class MergeE2E : public BackendTest {
 protected:
  // Creates a node and returns its id, or an empty string after recording a failure. A fatal
  // ASSERT cannot be used here, since it needs a function that returns void, so the test runs on.
  static std::string Node(const BackendServer& s, const probe::Headers& h, const std::string& type,
                          const json& props) {
    probe::Reply r = s.Do("POST", "/api/v1/graph/nodes", h, json{{"type_name", type}, {"properties", props}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? json::parse(r.body)["id"].get<std::string>() : "";
  }
  // Creates an edge that points from `from` to `to`. An empty confidence leaves the field out of
  // the request instead of sending an empty value.
  static std::string Edge(const BackendServer& s, const probe::Headers& h, const std::string& type,
                          const std::string& from, const std::string& to, const std::string& confidence = "") {
    json body{{"type_name", type}, {"from_node_id", from}, {"to_node_id", to}};
    if (!confidence.empty()) body["confidence"] = confidence;
    probe::Reply r = s.Do("POST", "/api/v1/graph/edges", h, body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? json::parse(r.body)["id"].get<std::string>() : "";
  }
  // Lists the edges from one node to another as "type:confidence", or an empty string if there are
  // none. The outbound column holds the start node and the inbound column the end node. COALESCE
  // is needed because joining text with NULL gives NULL, which would lose the type as well.
  static std::string Edges(const BackendServer& s, const std::string& from, const std::string& to) {
    return s.Sql("SELECT type_name || ':' || COALESCE(confidence, '') FROM graph_edges WHERE "
                 "graph_node_outbound_edges = '" + from + "' AND graph_node_inbound_edges = '" + to +
                 "' ORDER BY 1");
  }
};

TEST_P(MergeE2E, OverlapOfIndicatorSets) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  const std::string a = Node(s, h, "cluster", {{"name", "A"}});
  const std::string b = Node(s, h, "cluster", {{"name", "B"}});
  // Two clusters without indicators, for the case where the union is empty.
  const std::string empty1 = Node(s, h, "cluster", {{"name", "E1"}});
  const std::string empty2 = Node(s, h, "cluster", {{"name", "E2"}});
  const std::string x = Node(s, h, "hbi", {{"value", "x.example"}, {"hash_type", "sha256"}});
  const std::string y = Node(s, h, "hbi", {{"value", "y.example"}, {"hash_type", "sha256"}});
  const std::string z = Node(s, h, "hbi", {{"value", "z.example"}, {"hash_type", "sha256"}});
  // Indicators point at their cluster, so A holds x and y, and B holds y and z.
  Edge(s, h, "forms", x, a);
  Edge(s, h, "forms", y, a);
  Edge(s, h, "forms", y, a);  // a second edge from one indicator counts once
  Edge(s, h, "forms", y, b);
  Edge(s, h, "forms", z, b);

  auto overlap = [&](const std::string& first, const std::string& other) {
    probe::Reply r = s.Do("GET", "/api/v1/graph/clusters/" + first + "/overlap?other=" + other, h);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };
  // Parsed as ordered_json so that the comparison of dumps also covers the order of the fields;
  // plain json would sort them by name.
  nlohmann::ordered_json ab = nlohmann::ordered_json::parse(s.Do("GET", "/api/v1/graph/clusters/" + a + "/overlap?other=" + b, h).body);
  // The union is 2 + 2 - 1 = 3, so the share is 1 of 3. The expression divides first on purpose of
  // equality: 100.0 / 3 rounds to a different double and would print differently.
  EXPECT_EQ(ab.dump(), nlohmann::ordered_json({{"a_id", a}, {"b_id", b}, {"a_count", 2}, {"b_count", 2}, {"shared", 1},
                             {"total_unique", 3}, {"overlap_pct", 1.0 / 3 * 100}, {"a_archived", false},
                             {"b_archived", false}}).dump());
  EXPECT_NE(s.Do("GET", "/api/v1/graph/clusters/" + a + "/overlap?other=" + b, h).body.find("33.33333333333333"),
            std::string::npos);
  // A cluster may be compared with itself: 2 shared of 2 unique gives 100.
  json aa = overlap(a, a);
  EXPECT_EQ(aa["shared"], 2);
  EXPECT_EQ(aa["overlap_pct"], 100.0);
  // Nothing shared out of nothing is answered as 0, not as an undefined quotient.
  json none = overlap(empty1, empty2);
  EXPECT_EQ(none["total_unique"], 0);
  EXPECT_EQ(none["overlap_pct"], 0.0);

  const std::string base = "/api/v1/graph/clusters/";
  // A missing and a malformed other share one text, while a bad id in the path has its own. The
  // type check is tried with the indicator on both sides.
  Expect(s, h,
         {
             {"GET", base + a + "/overlap", "", 400, "invalid or missing other"},
             {"GET", base + a + "/overlap?other=nope", "", 400, "invalid or missing other"},
             {"GET", base + "nope/overlap?other=" + b, "", 400, "invalid id"},
             {"GET", base + a + "/overlap?other=" + kUnknown, "", 404, "cluster not found"},
             {"GET", base + a + "/overlap?other=" + x, "", 400, "node is not a cluster"},
             {"GET", base + x + "/overlap?other=" + a, "", 400, "node is not a cluster"},
         });
}

TEST_P(MergeE2E, MergeAndUnmergeRoundTrip) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  const std::string a = Node(s, h, "cluster", {{"name", "Source"}});
  const std::string b = Node(s, h, "cluster", {{"name", "Target"}});
  // The merge writes its own note on the source, so one is set first to show that it is recorded
  // and later put back.
  ASSERT_EQ(s.Do("PUT", "/api/v1/graph/nodes/" + a, h, R"({"note":"before"})").status, 200);
  const std::string x = Node(s, h, "hbi", {{"value", "x.example"}, {"hash_type", "sha256"}});
  const std::string y = Node(s, h, "hbi", {{"value", "y.example"}, {"hash_type", "sha256"}});
  Edge(s, h, "forms", x, a, "high");
  Edge(s, h, "forms", x, b, "low");   // duplicate: the target's edge is raised to "high"
  Edge(s, h, "forms", y, a);          // moved to the target
  Edge(s, h, "related_to", a, b);     // would join the target to itself

  const std::string base = "/api/v1/graph/clusters/";
  // Sent before the real merge, so its counts and the single audit row below also show that these
  // refusals changed nothing.
  Expect(s, h,
         {
             {"POST", base + a + "/merge", json{{"target_id", a}}.dump(), 400, "cannot merge a cluster into itself"},
             {"POST", base + a + "/merge", "{}", 400, "invalid or missing target_id"},
             {"POST", base + a + "/merge", R"({"target_id":"nope"})", 400, "invalid or missing target_id"},
             {"POST", base + a + "/merge", json{{"target_id", kUnknown}}.dump(), 404, "cluster not found"},
             {"POST", base + a + "/merge", json{{"target_id", x}}.dump(), 400, "node is not a cluster"},
             {"POST", base + a + "/unmerge", "", 400, "cluster has no merge to undo"},
         });
  // The target is valid here, so the unknown field alone causes the refusal.
  EXPECT_EQ(s.Do("POST", base + a + "/merge", h, json{{"target_id", b}, {"colour", 1}}.dump()).status, 400);

  // Only the target's edges change: its own row stays as it was.
  const std::string target_row = "SELECT updated_at, archived, note, properties FROM graph_nodes WHERE id = '" + b + "'";
  // The snapshot includes updated_at, so even a write that changed no other value would show.
  const std::string target_before = s.Sql(target_row);
  probe::Reply merged = s.Do("POST", base + a + "/merge", h, json{{"target_id", b}}.dump());
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(s.Sql(target_row), target_before);
  // One edge moved, one dropped as a duplicate and one dropped as a self edge account for the
  // three edges that touched the source.
  EXPECT_EQ(merged.body, nlohmann::ordered_json({{"source_id", a}, {"target_id", b}, {"retargeted", 1}, {"deleted_dup", 1},
                               {"deleted_self", 1}}).dump());
  EXPECT_EQ(Edges(s, x, b), "forms:high");
  EXPECT_EQ(Edges(s, y, b), "forms:");
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM graph_edges WHERE graph_node_outbound_edges = '" + a +
                  "' OR graph_node_inbound_edges = '" + a + "'"), "0");
  // Only the start of the note is compared; what follows " on " is left open.
  const std::string note = s.Sql("SELECT note FROM graph_nodes WHERE id = '" + a + "'");
  EXPECT_EQ(note.rfind("Merged into Target (" + b + ") on ", 0), 0u) << note;
  // The merge keeps its undo record under "merge" in the source's own properties, with the old
  // note and one entry for each of the three edges.
  json record = json::parse(s.Sql("SELECT properties FROM graph_nodes WHERE id = '" + a + "'"))["merge"];
  EXPECT_EQ(record["prior_note"], "before");
  ASSERT_EQ(record["edges"].size(), 3u);
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM audit_logs WHERE action = 'merge' AND resource_id = '" + a + "'"), "1");

  // An archived cluster can still be compared; it now has no indicators because its edges left it.
  json ov = json::parse(s.Do("GET", base + a + "/overlap?other=" + b, h).body);
  EXPECT_EQ(ov["a_archived"], true);
  EXPECT_EQ(ov["a_count"], 0);
  // The archived cluster is refused both as source and as target.
  Expect(s, h,
         {
             {"POST", base + a + "/merge", json{{"target_id", b}}.dump(), 400, "cluster is archived"},
             {"POST", base + b + "/merge", json{{"target_id", a}}.dump(), 400, "cluster is archived"},
         });

  probe::Reply undone = s.Do("POST", base + a + "/unmerge", h);
  ASSERT_EQ(undone.status, 200) << undone.body;
  // The reply has the fields of a merge, with its counters at 0, plus the number of edges
  // restored, which equals the entries in the record.
  EXPECT_EQ(undone.body, nlohmann::ordered_json({{"source_id", a}, {"target_id", b}, {"retargeted", 0}, {"deleted_dup", 0},
                               {"deleted_self", 0}, {"restored", 3}}).dump());
  EXPECT_EQ(Edges(s, x, b), "forms:low");  // the raise is reverted
  EXPECT_EQ(Edges(s, x, a), "forms:high");
  EXPECT_EQ(Edges(s, y, a), "forms:");
  EXPECT_EQ(Edges(s, y, b), "");
  EXPECT_EQ(Edges(s, a, b), "related_to:");
  EXPECT_EQ(s.Sql("SELECT note FROM graph_nodes WHERE id = '" + a + "'"), "before");
  // The record is removed with the undo, so a second unmerge is refused just as it was before the
  // merge.
  EXPECT_FALSE(json::parse(s.Sql("SELECT properties FROM graph_nodes WHERE id = '" + a + "'")).contains("merge"));
  Expect(s, h, {{"POST", base + a + "/unmerge", "", 400, "cluster has no merge to undo"}});
}

INSTANTIATE_TEST_SUITE_P(Backends, MergeE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
