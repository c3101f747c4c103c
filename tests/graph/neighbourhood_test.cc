// Node degrees: live edges at the asked levels, each edge once at each end,
// drafts only when the read includes them, and with a viewer only the edges
// it may see. A node's neighbours: the visible edges at it with their other
// ends and those ends' degrees.
#include "data/data_fixture.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "graph/edge_store.h"
#include "graph/neighbourhood.h"
#include "graph/tlp.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nq::graph {
namespace {

class DegreeTest : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    data::intercept::HideDrafts(client_);
    mine_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    theirs_ = Must(client_.Tenant().Create().SetName("other").Save(ctx_))->ID;
    a_ = Node(mine_);
    b_ = Node(mine_);
    c_ = Node(mine_);
    x_ = Node(theirs_);
    Edge(mine_, a_, b_, "white");
    Edge(mine_, a_, b_, "amber");
    Edge(mine_, a_, a_, "white");
    Edge(mine_, b_, c_, "white", /*archived=*/true);
    Edge(mine_, c_, a_, "white", false, /*draft=*/true);
    Edge(theirs_, x_, a_, "white");
  }

  Uuid Node(const Uuid& tenant) {
    return Must(client_.GraphNode().Create().SetTypeName("hbi").SetTLP("white").SetOrgID(tenant).Save(ctx_))->ID;
  }
  void Edge(const Uuid& tenant, const Uuid& from, const Uuid& to, const char* tlp, bool archived = false,
            bool draft = false) {
    Must(client_.GraphEdge()
             .Create()
             .SetTypeName("leads_to")
             .SetTLP(tlp)
             .SetArchived(archived)
             .SetDraft(draft)
             .SetOrgID(tenant)
             .SetFromNodeID(from)
             .SetToNodeID(to)
             .Save(ctx_));
  }
  std::map<Uuid, std::pair<int64_t, int64_t>> Degrees(const Context& ctx, const std::vector<Uuid>& ids,
                                                      const std::vector<std::string>& tlps,
                                                      const Viewer* viewer = nullptr) {
    auto d = ComputeDegrees(ctx, client_, ids, tlps, viewer);
    EXPECT_TRUE(d.ok()) << d.error().Message();
    std::map<Uuid, std::pair<int64_t, int64_t>> out;
    if (d.ok()) {
      for (const auto& [id, deg] : *d) out[id] = {deg.out, deg.in};
    }
    return out;
  }

  Uuid mine_, theirs_, a_, b_, c_, x_;
};

TEST_P(DegreeTest, CountsLiveEdgesAtTheAskedLevels) {
  const Uuid missing = Uuid::New();
  using D = std::map<Uuid, std::pair<int64_t, int64_t>>;
  // Every level; a repeated id is one key, an id without edges (or no node
  // at all) counts nothing, other tenants' edges count.
  EXPECT_EQ(Degrees(ctx_, {a_, a_, b_, c_, missing}, {}),
            (D{{a_, {3, 2}}, {b_, {0, 2}}, {c_, {0, 0}}, {missing, {0, 0}}}));
  EXPECT_EQ(Degrees(ctx_, {a_, b_}, {"white"}), (D{{a_, {2, 2}}, {b_, {0, 1}}}));
  // The draft edge counts once the read includes drafts.
  EXPECT_EQ(Degrees(data::intercept::WithDrafts(ctx_), {a_, c_}, {}), (D{{a_, {3, 3}}, {c_, {1, 0}}}));
  // A viewer of the first tenant does not see the other's edge into a.
  const Viewer v{mine_, {}, "red"};
  EXPECT_EQ(Degrees(ctx_, {a_}, {"white", "green", "amber", "red"}, &v), (D{{a_, {3, 1}}}));
  EXPECT_TRUE(Degrees(ctx_, {}, {}).empty());
}

TEST_P(DegreeTest, NeighboursComeWithTheirEndsAndTheirDegrees) {
  // A draft neighbour, and an edge whose other end is gone.
  const Uuid d = Must(client_.GraphNode().Create().SetTypeName("hbi").SetTLP("white").SetDraft(true).SetOrgID(mine_).Save(
                          ctx_))->ID;
  Edge(mine_, a_, d, "white");
  Must(client_.GraphEdge().Create().SetTypeName("leads_to").SetOrgID(mine_).SetFromNodeID(a_).Save(ctx_));
  const Viewer v{mine_, {}, "red"};
  using Ends = std::vector<std::pair<Uuid, Uuid>>;  // (from, to) of each listed edge
  struct Case {
    const char* name;
    Context ctx;
    Ends outbound, inbound;
  } cases[] = {
      // Outside a read of drafts: the two edges to b, the loop in both lists
      // (the draft edge from c, the other tenant's edge, the draft end and
      // the gone end left out).
      {"live", ctx_, {{a_, b_}, {a_, b_}, {a_, a_}}, {{a_, a_}}},
      {"drafts", data::intercept::WithDrafts(ctx_), {{a_, b_}, {a_, b_}, {a_, a_}, {a_, d}}, {{a_, a_}, {c_, a_}}},
  };
  auto sorted = [](Ends e) {
    std::sort(e.begin(), e.end());
    return e;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeNeighbors nb = Must(GetNodeNeighbors(c.ctx, client_, v, a_));
    Ends out, in;
    std::vector<Uuid> listed;
    for (const auto& [list, got] : {std::pair{&nb.outbound, &out}, std::pair{&nb.inbound, &in}}) {
      for (const auto& ne : *list) {
        const auto& e = *ne.edge;
        ASSERT_TRUE(e.FkGraphNodeOutboundEdges() && e.FkGraphNodeInboundEdges());
        got->push_back({*e.FkGraphNodeOutboundEdges(), *e.FkGraphNodeInboundEdges()});
        // The listed node is the edge's other end, loaded into the edge too.
        EXPECT_EQ(ne.node->ID, list == &nb.outbound ? *e.FkGraphNodeInboundEdges() : *e.FkGraphNodeOutboundEdges());
        const auto& end = list == &nb.outbound ? e.Edges.ToNode : e.Edges.FromNode;
        ASSERT_TRUE(end);
        EXPECT_EQ(end->ID, ne.node->ID);
        ASSERT_TRUE(ne.node->Edges.Org);
        EXPECT_EQ(ne.node->Edges.Org->ID, mine_);
        listed.push_back(ne.node->ID);
      }
    }
    EXPECT_EQ(sorted(out), sorted(c.outbound));
    EXPECT_EQ(sorted(in), sorted(c.inbound));
    // The degrees of exactly the listed nodes, as ComputeDegrees counts them.
    std::map<Uuid, std::pair<int64_t, int64_t>> got;
    for (const auto& [id, deg] : nb.degrees) got[id] = {deg.out, deg.in};
    EXPECT_EQ(got, Degrees(c.ctx, listed, AllowedTLPs(v.clearance), &v));
  }
  EXPECT_TRUE(GetNodeNeighbors(ctx_, client_, v, x_).error().Is(ErrNotInTenant()));
}

NQ_DATA_BACKENDS(DegreeTest);

}  // namespace
}  // namespace nq::graph
