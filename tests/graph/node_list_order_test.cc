// The node list's page in each of its orders comes from an index of the
// tenant's nodes in that order: no sort of every node the tenant has, so a
// page costs the same at 20,000 nodes as at 200,000.
#include "data/data_fixture.h"
#include "graph/node_store.h"

#include <gtest/gtest.h>

namespace nq::graph {
namespace {

class NodeListOrder : public data::testing::DataTest {};

TEST_P(NodeListOrder, EveryOrderReadsAnIndexInsteadOfSorting) {
  if (pg()) GTEST_SKIP() << "the plans checked are SQLite's";
  const Uuid tenant = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
  for (int i = 0; i < 40; ++i) {
    Must(CreateNodeRaw(ctx_, client_, i % 2 ? "hbi" : "host", "white", nlohmann::json::object(), Uuid(), tenant));
  }
  // The orders of NodeOrder, as the list writes them.
  struct Case {
    const char* order;
    bool ties_sorted;  // only rows of one creation time are sorted among themselves
  } cases[] = {
      {"created_at DESC, id DESC", true},
      {"created_at ASC, id ASC", true},
      {"updated_at DESC, id DESC", false},
      {"type_name ASC, created_at DESC, id DESC", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    auto plan = Sql(std::string("EXPLAIN QUERY PLAN SELECT id FROM graph_nodes WHERE graph_node_org = ? AND "
                                "archived = ? AND draft = ? ORDER BY ") + c.order + " LIMIT 50",
                    {tenant.String(), false, false});
    std::string text;
    for (const auto& row : plan.rows) text += std::get<std::string>(row.back()) + "\n";
    EXPECT_EQ(text.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << text;
    if (!c.ties_sorted) {
      EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
    }
  }
}

NQ_DATA_BACKENDS(NodeListOrder);

}  // namespace
}  // namespace nq::graph
