// On each database: the exact already-held test, and the malware-family
// clustering's counts.
#include "feeds/ingest.h"

#include "data/data_fixture.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "graph/node_store.h"

#include <gtest/gtest.h>

namespace nq::feeds {
namespace {

using nlohmann::json;

// Runs the feed ingestion code against real databases through DataTest. SetUp creates two tenants
// and points the sink at the fixture's client; Node then puts rows in place for a test to find.
// One test asks the lookups and IngestIOC about those rows, the other runs LinkByMalwareFamily
// three times and compares its counts with rows counted by SQL. Each of those runs depends on the
// clusters and edges left by the one before, so their order matters.
class FeedsData : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // A skip or fatal failure in the base SetUp merely returns to this method, so without the
    // check the code below would go on with an unfinished set-up.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("t").Save(ctx_))->ID;
    other_ = Must(client_.Tenant().Create().SetName("o").Save(ctx_))->ID;
    sink_.db = &client_;
  }
  NodePtr Node(const std::string& type, json props, const Uuid& tenant) {
    return Must(graph::CreateNodeRaw(ctx_, client_, type, "white", props, Uuid(), tenant));
  }
  int64_t Count(const std::string& table, const std::string& where) {
    // Both arguments become SQL text as they stand, so pass literals. std::get throws if a backend
    // returns the count as another type.
    auto rs = Sql("SELECT count(*) FROM " + table + " WHERE " + where);
    return std::get<int64_t>(rs.rows.at(0).at(0));
  }
  Uuid tenant_, other_;
  Sink sink_;
};

TEST_P(FeedsData, AlreadyHeldIsAnExactValueOfTheTenantAndType) {
  Node("nbi", {{"value", "11.2.3.45"}, {"indicator_type", "ip"}}, tenant_);
  Node("nbi", {{"value", "http://x.example/evil.example"}, {"indicator_type", "url"}}, tenant_);
  Node("nbi", {{"value", "9.9.9.9"}, {"indicator_type", "ip"}}, other_);
  Node("hbi", {{"value", "8.8.8.8"}}, tenant_);
  struct Case {
    const char* type;
    const char* value;
    bool held;
  } cases[] = {{"nbi", "11.2.3.45", true},    {"nbi", "1.2.3.4", false},   {"nbi", "evil.example", false},
               {"nbi", "9.9.9.9", false},     {"nbi", "8.8.8.8", false},   {"nbi", "11.2.3.4%", false},
               {"hbi", "8.8.8.8", true},      {"nbi", "", false}};
  for (const auto& c : cases) EXPECT_EQ(Must(NodeExists(ctx_, client_, c.type, c.value, tenant_)), c.held) << c.value;

  // Two properties hold an identifier, so a search through the whole property text would wrongly
  // find identity--2.
  Node("indicator", {{"stix_id", "indicator--1"}, {"created_by_ref", "identity--2"}}, tenant_);
  EXPECT_TRUE(Must(STIXIDExists(ctx_, client_, "indicator--1", tenant_)));
  EXPECT_FALSE(Must(STIXIDExists(ctx_, client_, "identity--2", tenant_))) << "only the object's own id";
  EXPECT_FALSE(Must(STIXIDExists(ctx_, client_, "indicator--1", other_)));

  // Ingestion counts a held value as no node, and refuses invalid ones.
  json props{{"value", "11.2.3.45"}, {"indicator_type", "ip"}};
  // A held value is a success with a null node, not an error.
  EXPECT_EQ(Must(IngestIOC(ctx_, sink_, "nbi", "white", "", props, tenant_)), nullptr);
  json fresh{{"value", "1.2.3.4"}, {"indicator_type", "ip"}, {"first_observed", "2020-01-01T00:00:00Z"}};
  NodePtr made = Must(IngestIOC(ctx_, sink_, "nbi", "white", "c2-infrastructure", fresh, tenant_));
  ASSERT_NE(made, nullptr);
  // The given time is kept and the missing one stamped (the data layer keeps
  // both of a base type in their columns).
  auto stored = Must(client_.GraphNode().Get(ctx_, made->ID));
  EXPECT_EQ(stored->FirstObserved.UTC().RFC3339(), "2020-01-01T00:00:00Z");
  EXPECT_FALSE(stored->LastObserved.IsZero());
  json bad{{"value", "1.2.3"}, {"indicator_type", "ip"}};
  auto refused = IngestIOC(ctx_, sink_, "nbi", "white", "", bad, tenant_);
  EXPECT_EQ(refused.error().Message(), "validation: invalid IP address: \"1.2.3\"");
}

TEST_P(FeedsData, ClusteringCounts) {
  auto node = [&](const char* type, const std::string& value) {
    return Node(type, {{"value", value}}, tenant_);
  };
  // A cluster whose name contains the family is not reused.
  Node("cluster", {{"name", "Emotet Extended"}}, tenant_);
  // Six entries carry "Emotet" and one "emotet", which makes seven forms edges; n5 has no family
  // and is left out. The campaign joins its cluster but takes no part in leads_to.
  const std::vector<IngestedNode> batch = {
      {node("hbi", "h1"), "Emotet"}, {node("hbi", "h2"), "Emotet"}, {node("nbi", "n1"), "Emotet"},
      {node("nbi", "n2"), "Emotet"}, {node("nbi", "n3"), "Emotet"}, {node("campaign", "c"), "Emotet"},
      {node("nbi", "n4"), "emotet"}, {node("nbi", "n5"), ""},
  };
  LinkCounts c = LinkByMalwareFamily(ctx_, sink_, batch, tenant_);
  EXPECT_EQ(c.clusters, 2);  // "Emotet" and "emotet"
  EXPECT_EQ(c.forms, 7);
  EXPECT_EQ(c.leads_to, 6);  // 2 hashes x 3 network indicators
  EXPECT_EQ(Count("graph_edges", "type_name = 'leads_to' AND semantic_label = 'associated_infrastructure'"), 6);

  // The same batch again finds its clusters and edges in place and counts nothing.
  LinkCounts again = LinkByMalwareFamily(ctx_, sink_, batch, tenant_);
  EXPECT_EQ(again.clusters + again.forms + again.leads_to, 0);

  // A later poll reuses the cluster and counts only its new edges.
  LinkCounts later = LinkByMalwareFamily(ctx_, sink_, {{node("nbi", "n6"), "Emotet"}}, tenant_);
  EXPECT_EQ(later.clusters, 0);
  EXPECT_EQ(later.forms, 1);
  // Hash and network indicators are paired within one batch, so n6 gets no edge from h1 or h2 of
  // the earlier one.
  EXPECT_EQ(later.leads_to, 0);
  // "Emotet Extended" plus the two clusters made by the first run.
  EXPECT_EQ(Count("graph_nodes", "type_name = 'cluster'"), 3);
}

NQ_DATA_BACKENDS(FeedsData);

}  // namespace
}  // namespace nq::feeds
