// The compatibility mark of node reads: a node of a custom type stamped with
// an older version is compatible while the active version's document defines
// its type. A change of the active version or of its document shows on the
// next read, although parsed documents are kept between reads.
#include "data/data_fixture.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "graph/node_store.h"
#include "graph/schema_store.h"

#include <gtest/gtest.h>

namespace nq::graph {
namespace {

nlohmann::json Defining(std::vector<std::string> names) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& n : names) nodes.push_back({{"name", n}});
  return {{"nodes", nodes}};
}

class NodeCompat : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    viewer_.tenant = tenant_;
    viewer_.clearance = "red";
  }

  std::shared_ptr<data::GraphSchemaVersion> Version(const Uuid& schema, const std::string& label,
                                                    const nlohmann::json& doc) {
    return Must(client_.GraphSchemaVersion()
                    .Create()
                    .SetVersion(label)
                    .SetSchemaStatus("draft")
                    .SetGraphSchemaID(schema)
                    .SetTypeDefinitions(doc)
                    .Save(ctx_));
  }
  Uuid Node(const std::string& type, std::optional<Uuid> stamped) {
    auto b = client_.GraphNode().Create().SetTypeName(type).SetTLP("white").SetOrgID(tenant_);
    if (stamped) b.SetSchemaVersionID(*stamped);
    return Must(b.Save(ctx_))->ID;
  }
  Compat Read(const Uuid& id) { return Must(GetNode(ctx_, client_, viewer_, id)).compat; }

  Uuid tenant_;
  Viewer viewer_;
};

TEST_P(NodeCompat, ATenantWithoutSchemaMarksEveryNodeCompatibleAndGetsItsRecord) {
  const Uuid id = Node("widget", std::nullopt);
  const Compat c = Read(id);
  EXPECT_TRUE(c.compatible);
  EXPECT_EQ(c.active_version, "");
  EXPECT_EQ(Must(client_.GraphSchema().Query().Where(data::graphschema::Tenant.HasWith({data::tenant::ID(tenant_)}))
                     .Count(ctx_)),
            1);
  EXPECT_EQ(Must(FindActiveVersionMark(ctx_, client_, tenant_)), std::nullopt);
}

TEST_P(NodeCompat, MarksFollowTheActiveVersionAndItsDocumentAtOnce) {
  auto schema = Must(client_.GraphSchema().Create().SetTenantID(tenant_).Save(ctx_));
  auto old = Version(schema->ID, "1.0", Defining({"widget", "gadget"}));
  auto active = Version(schema->ID, "2.0", Defining({"widget"}));
  const Uuid widget = Node("widget", old->ID), gadget = Node("gadget", old->ID);
  const Uuid current = Node("gadget", active->ID), unstamped = Node("gadget", std::nullopt);
  const Uuid base = Node("hbi", old->ID);

  // A schema without an active version marks nothing.
  EXPECT_EQ(Read(gadget).active_version, "");
  EXPECT_TRUE(Read(gadget).compatible);

  Must(schema->Update().SetActiveVersionID(active->ID).Save(ctx_));
  struct Case {
    Uuid node;
    bool compatible;
  };
  auto expect = [&](const std::string& label, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      const Compat got = Read(c.node);
      EXPECT_EQ(got.compatible, c.compatible) << label << " " << c.node.String();
      EXPECT_EQ(got.active_version, label);
    }
  };
  expect("2.0", {{widget, true}, {gadget, false}, {current, true}, {unstamped, true}, {base, true}});

  // The document of the active version changes: read again at once.
  Must(active->Update().SetTypeDefinitions(Defining({"gadget"})).Save(ctx_));
  expect("2.0", {{widget, false}, {gadget, true}});
  Must(active->Update().SetTypeDefinitions(nlohmann::json::object()).Save(ctx_));
  expect("2.0", {{widget, true}, {gadget, true}});

  // Another version becomes active, and its label is renamed.
  auto next = Version(schema->ID, "3.0", Defining({"gadget"}));
  Must(schema->Update().SetActiveVersionID(next->ID).Save(ctx_));
  expect("3.0", {{widget, false}, {gadget, true}, {current, true}});
  Must(next->Update().SetVersion("3.0.1").Save(ctx_));
  expect("3.0.1", {{widget, false}, {gadget, true}});

  // The list marks its page the same way, and can keep only the incompatible.
  NodeFilter f;
  f.incompatible_only = true;
  auto page = Must(ListNodesSearch(ctx_, client_, viewer_, f));
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].node->ID, widget);
  EXPECT_EQ(page.items[0].compat.active_version, "3.0.1");
  EXPECT_EQ(page.total, 1);
}

NQ_DATA_BACKENDS(NodeCompat);

}  // namespace
}  // namespace nq::graph
