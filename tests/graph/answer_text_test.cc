// Node, edge and neighbour answers are written straight to text; these check
// that the text is byte for byte what dumping the JSON documents gave, with
// every edge of a node loaded and values that need escaping.
#include "core/json.h"
#include "data/data_fixture.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "api/graph/views.h"

#include <gtest/gtest.h>

namespace nq::graph::rest {
namespace {

namespace gn = data::graphnode;
namespace ge = data::graphedge;

// Stores a small graph, loads it back and compares the text written by the Append functions with
// dump() of the JSON documents for the same objects. SetUp joins an indicator and a host by one
// edge in each direction, so the indicator has both an outbound and an inbound edge, and leaves
// its id in a_ for the tests to query by. The documents serve as the reference: a member added,
// dropped or reordered on one side alone makes the bytes differ.
class AnswerText : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // Must not go on to create rows when the base set-up was skipped or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    // Rows are created in the order they refer to each other: tenant, user, schema, version,
    // nodes, edges. The name mixes quotes, which need escaping, with a two-byte UTF-8 letter,
    // which dump() writes unchanged.
    auto tenant = Must(client_.Tenant().Create().SetName("Acme \"R&D\" \xc3\xa9quipe").Save(ctx_));
    auto user = Must(client_.User()
                         .Create()
                         .SetEmail("ana@example.com")
                         .SetUsername("ana")
                         .SetFirstName("Ana\tMaria")
                         .SetLastName("Lopes")
                         .SetEnabled(true)
                         .SetSessionExpire(Time::Now())
                         .SetPassword("secret")
                         .SetTenantID(tenant->ID)
                         .Save(ctx_));
    auto schema = Must(client_.GraphSchema().Create().SetTenantID(tenant->ID).Save(ctx_));
    auto version = Must(client_.GraphSchemaVersion()
                            .Create()
                            .SetVersion("1.2.0")
                            .SetSchemaStatus("active")
                            .SetGraphSchemaID(schema->ID)
                            .SetTypeDefinitions(nlohmann::json::object())
                            .Save(ctx_));
    nlohmann::json props = {{"value", "line\nbreak \\ \"quoted\" \x01 \xe2\x98\x83"},
                            {"score", 0.25},
                            {"count", 3},
                            {"neg", -7},
                            {"whole", 15.0},
                            {"nested", {{"b", nullptr}, {"a", {1, "two", false}}}}};
    auto a = Must(client_.GraphNode()
                      .Create()
                      .SetTypeName("indicator")
                      .SetTLP("amber")
                      .SetOrgID(tenant->ID)
                      .SetCreatedByID(user->ID)
                      .SetSchemaVersionID(version->ID)
                      .SetProperties(props)
                      .SetLabels(nlohmann::json{{"kind", "ioc"}})
                      .SetNote("first \u00abnote\u00bb")
                      .Save(ctx_));
    // Has no creator, schema version, properties or note, so the neighbour's text covers unset
    // members.
    auto b = Must(client_.GraphNode().Create().SetTypeName("host").SetTLP("white").SetOrgID(tenant->ID).Save(ctx_));
    Must(client_.GraphEdge()
             .Create()
             .SetTypeName("resolves_to")
             .SetTLP("green")
             .SetConfidence("high")
             .SetOrgID(tenant->ID)
             .SetFromNodeID(a->ID)
             .SetToNodeID(b->ID)
             .SetProperties(nlohmann::json{{"seen", 2}})
             .Save(ctx_));
    // The edge back leaves TLP, confidence and properties unset, in contrast to the first edge,
    // which sets them.
    Must(client_.GraphEdge()
             .Create()
             .SetTypeName("linked")
             .SetOrgID(tenant->ID)
             .SetFromNodeID(b->ID)
             .SetToNodeID(a->ID)
             .Save(ctx_));
    a_ = a->ID;
  }

  std::shared_ptr<data::GraphNode> LoadedNode() {
    // Related rows are loaded just where With asks for them. The two directions load different
    // things: outbound edges bring their target and tenant, inbound edges their source with its
    // tenant and creator. Between them the writers meet edges with different parts present.
    auto q = client_.GraphNode().Query().Where(gn::ID(a_));
    q.With(gn::Org).With(gn::CreatedBy).With(gn::SchemaVersion).With(gn::Consortium);
    q.With(gn::OutboundEdges, [](data::GraphEdgeQuery& e) { e.With(ge::ToNode).With(ge::Org); });
    q.With(gn::InboundEdges, [](data::GraphEdgeQuery& e) {
      e.With(ge::FromNode, [](data::GraphNodeQuery& n) { n.With(gn::Org).With(gn::CreatedBy); });
    });
    return Must(q.Only(ctx_));
  }

  Uuid a_;
};

TEST_P(AnswerText, NodeEdgeAndProvenanceMatchTheDumpedDocuments) {
  auto node = LoadedNode();
  // Fatal checks, because indexing an empty vector with [0] further down would be undefined
  // behaviour.
  ASSERT_EQ(node->Edges.OutboundEdges.size(), 1u);
  ASSERT_EQ(node->Edges.InboundEdges.size(), 1u);

  std::string text;
  AppendNodeJson(text, *node);
  EXPECT_EQ(text, node->ToJson().dump());

  for (const auto& e : {node->Edges.OutboundEdges[0], node->Edges.InboundEdges[0]}) {
    // The Append functions add to the end of the string, so it has to be emptied before each
    // comparison.
    text.clear();
    AppendEdgeJson(text, *e);
    EXPECT_EQ(text, e->ToJson().dump());
  }

  // The first two are computed, once for the node's own tenant and once for a new id that owns
  // nothing. The other two are built by hand to cover quotes in the name and absent optional
  // members.
  const Provenance provenances[] = {
      ComputeProvenance(node.get(), node->Edges.Org->ID),
      ComputeProvenance(node.get(), Uuid::New()),
      {"consortium", "A (via \"B\")", std::nullopt, Uuid::New(), Uuid::New()},
      {"system", "system", std::nullopt, std::nullopt, std::nullopt},
  };
  // An empty version, a plain one and one with quotes; with four provenances this makes twelve
  // responses.
  const Compat compats[] = {{true, ""}, {false, "2.0.1"}, {true, "v\"1\""}};
  for (const auto& p : provenances) {
    text.clear();
    AppendProvenanceJson(text, p);
    EXPECT_EQ(text, p.ToJson().dump());
    for (const auto& c : compats) {
      text.clear();
      AppendNodeResponse(text, *node, c, p);
      EXPECT_EQ(text, NodeResponse(*node, c, p).dump()) << p.kind << " " << c.active_version;
    }
  }
}

// One answer writes the same tenant, creator and neighbour many times; the
// texts kept for the second and later uses must be the same bytes.
TEST_P(AnswerText, TextsKeptForRepeatedRowsMatchToo) {
  auto node = LoadedNode();
  // Declared outside the loop so that the second round meets the texts kept by the first; inside
  // it, each round would start with nothing kept.
  RowTexts texts;
  const Provenance p = ComputeProvenance(node.get(), node->Edges.Org->ID);
  for (int round = 0; round < 2; ++round) {
    std::string text;
    AppendNodeResponse(text, *node, Compat{}, p, &texts);
    EXPECT_EQ(text, NodeResponse(*node, Compat{}, p).dump()) << round;
    for (const auto& e : {node->Edges.OutboundEdges[0], node->Edges.InboundEdges[0]}) {
      text.clear();
      AppendEdgeJson(text, *e, &texts);
      EXPECT_EQ(text, e->ToJson().dump()) << round;
    }
    const auto& from = node->Edges.InboundEdges[0]->Edges.FromNode;
    // The source node is present because LoadedNode asks for it; without that, the dereference
    // below would be of a null pointer.
    ASSERT_TRUE(from);
    text.clear();
    // Writes the neighbour through the same store the edges used, so text kept for one use is
    // compared in another.
    texts.AppendNode(text, *from);
    EXPECT_EQ(text, from->ToJson().dump()) << round;
  }
}

TEST_P(AnswerText, ANodeWithoutEdgesLoadedMatchesToo) {
  // No With here, so the node arrives without its related rows, and both writers must treat edges
  // that were not loaded alike.
  auto bare = Must(client_.GraphNode().Query().Where(gn::ID(a_)).Only(ctx_));
  std::string text;
  AppendNodeJson(text, *bare);
  EXPECT_EQ(text, bare->ToJson().dump());
  text.clear();
  AppendNodeResponse(text, *bare, Compat{}, ComputeProvenance(bare.get(), Uuid::New()));
  // The two Uuid::New() calls give different viewers, so equal bytes also require that the
  // provenance text does not depend on which stranger asks.
  EXPECT_EQ(text, NodeResponse(*bare, Compat{}, ComputeProvenance(bare.get(), Uuid::New())).dump());
}

NQ_DATA_BACKENDS(AnswerText);

}  // namespace
}  // namespace nq::graph::rest
