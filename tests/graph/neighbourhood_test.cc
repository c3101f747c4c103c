// Node degrees: live edges at the asked levels, each edge once at each end,
// drafts only when the read includes them, and with a viewer only the edges
// it may see. A node's neighbours: the visible edges at it with their other
// ends and those ends' degrees. On SQLite those degrees come from the kept
// counts, checked against counted edges after every kind of edge write;
// reads the kept counts do not cover, and a schema that changed under a
// read, count the edges.
#include "data/data_fixture.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "graph/edge_store.h"
#include "graph/neighbourhood.h"
#include "graph/node_degrees.h"
#include "graph/read_cache.h"
#include "graph/tlp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace nq::graph {
namespace {

namespace ge = data::graphedge;

using DegreeMap = std::map<Uuid, std::pair<int64_t, int64_t>>;

class DegreeTest : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    data::intercept::HideDrafts(client_);
    if (Error e = client_.Schema().Create(ctx_, MigrationOptions())) FAIL() << e.Message();
    mine_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    theirs_ = Must(client_.Tenant().Create().SetName("other").Save(ctx_))->ID;
    a_ = Node(mine_);
    b_ = Node(mine_);
    c_ = Node(mine_);
    x_ = Node(theirs_);
    nodes_ = {a_, b_, c_};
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
    edges_.push_back(Must(client_.GraphEdge()
             .Create()
             .SetTypeName("leads_to")
             .SetTLP(tlp)
             .SetArchived(archived)
             .SetDraft(draft)
             .SetOrgID(tenant)
             .SetFromNodeID(from)
             .SetToNodeID(to)
             .Save(ctx_))
                         ->ID);
  }
  DegreeMap Degrees(const Context& ctx, const std::vector<Uuid>& ids,
                                                      const std::vector<std::string>& tlps,
                                                      const Viewer* viewer = nullptr) {
    auto d = ComputeDegrees(ctx, client_, ids, tlps, viewer);
    EXPECT_TRUE(d.ok()) << d.error().Message();
    DegreeMap out;
    if (d.ok()) {
      for (const auto& [id, deg] : *d) out[id] = {deg.out, deg.in};
    }
    return out;
  }

  // The neighbours' degrees of `node` as a read through the cache (which
  // may use the kept degrees) gives them, and as ComputeDegrees counts them.
  // With `cache` the read uses that handle as it is; otherwise it reads as
  // the routes do, again when the cache's generation moved on.
  std::pair<DegreeMap, DegreeMap> Neighbours(const Context& ctx, const Viewer& v, const Uuid& node,
                                         ReadCache* cache = nullptr) {
    Result<NodeNeighbors> nb = Error();
    if (cache) {
      nb = GetNodeNeighbors(ctx, client_, v, node, cache);
    } else {
      ReadCache fresh(&rows_, client_);
      fresh.Start(ctx);
      nb = GetNodeNeighbors(ctx, client_, v, node, &fresh);
      if (fresh.Moved(ctx)) nb = GetNodeNeighbors(ctx, client_, v, node, &fresh);
    }
    EXPECT_TRUE(nb.ok()) << nb.error().Message();
    if (!nb.ok()) return {};
    DegreeMap got;
    std::vector<Uuid> listed;
    for (const auto& [id, d] : nb->degrees) {
      got[id] = {d.out, d.in};
      listed.push_back(id);
    }
    return {got, Degrees(ctx, listed, AllowedTLPs(v.clearance), &v)};
  }

  // The kept rows against the edges grouped by end (SQLite).
  void ExpectKeptRowsMatchEdges() {
    if (pg()) return;
    const std::string key = "graph_edge_org, archived, draft, tlp";
    auto kept = Sql("SELECT node, " + key + ", out_n, in_n FROM graph_node_degrees ORDER BY node, " + key);
    auto counted = Sql("SELECT node, " + key + ", SUM(o), SUM(i) FROM (SELECT graph_node_outbound_edges AS node, " +
                       key + ", 1 AS o, 0 AS i FROM graph_edges UNION ALL SELECT graph_node_inbound_edges, " + key +
                       ", 0, 1 FROM graph_edges) WHERE node IS NOT NULL AND graph_edge_org IS NOT NULL GROUP BY node, " +
                       key + " ORDER BY node, " + key);
    EXPECT_EQ(kept.rows, counted.rows);
  }

  // Every node's neighbours' degrees, for each clearance, in and out of a read
  // of drafts, equal the counted ones.
  void ExpectDegrees(const std::string& after) {
    ExpectKeptRowsMatchEdges();
    for (const char* clearance : {"white", "amber", "red"}) {
      for (bool drafts : {false, true}) {
        const Context ctx = drafts ? data::intercept::WithDrafts(ctx_) : ctx_;
        for (const Uuid& n : nodes_) {
          SCOPED_TRACE(after + ": clearance " + clearance + " drafts " + std::to_string(drafts));
          auto [got, want] = Neighbours(ctx, {mine_, {}, clearance}, n);
          EXPECT_EQ(got, want);
        }
      }
    }
  }

  ReadRowCache rows_;
  Uuid mine_, theirs_, a_, b_, c_, x_;
  std::vector<Uuid> nodes_;  // the tenant's
  // a-b white, a-b amber, a-a white, b-c white archived, c-a white draft,
  // x-a white of the other tenant
  std::vector<Uuid> edges_;
};

TEST_P(DegreeTest, CountsLiveEdgesAtTheAskedLevels) {
  const Uuid missing = Uuid::New();
  using D = DegreeMap;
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
    DegreeMap got;
    for (const auto& [id, deg] : nb.degrees) got[id] = {deg.out, deg.in};
    EXPECT_EQ(got, Degrees(c.ctx, listed, AllowedTLPs(v.clearance), &v));
  }
  EXPECT_TRUE(GetNodeNeighbors(ctx_, client_, v, x_).error().Is(ErrNotInTenant()));
}

TEST_P(DegreeTest, KeptDegreesStayExactThroughEveryEdgeWrite) {
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"created", [] {}},
      {"more edges", [&] { Edge(mine_, b_, a_, "green"); }},
      {"archived", [&] { Must(client_.GraphEdge().UpdateOneID(edges_[0]).SetArchived(true).Save(ctx_)); }},
      {"unarchived", [&] { Must(client_.GraphEdge().UpdateOneID(edges_[3]).SetArchived(false).Save(ctx_)); }},
      {"draft", [&] { Must(client_.GraphEdge().UpdateOneID(edges_[1]).SetDraft(true).Save(ctx_)); }},
      {"draft published", [&] { Must(client_.GraphEdge().UpdateOneID(edges_[4]).SetDraft(false).Save(ctx_)); }},
      {"level changed", [&] { Must(client_.GraphEdge().UpdateOneID(edges_[3]).SetTLP("red").Save(ctx_)); }},
      {"end moved", [&] { Must(client_.GraphEdge().UpdateOneID(edges_[4]).SetToNodeID(b_).Save(ctx_)); }},
      {"loop opened", [&] { Must(client_.GraphEdge().UpdateOneID(edges_[2]).SetFromNodeID(c_).Save(ctx_)); }},
      {"moved to another tenant", [&] { Must(client_.GraphEdge().UpdateOneID(edges_[6]).SetOrgID(theirs_).Save(ctx_)); }},
      {"other fields changed", [&] { Must(client_.GraphEdge().UpdateOneID(edges_[0]).SetNote("x").Save(ctx_)); }},
      {"many updated", [&] { Must(client_.GraphEdge().Update().Where(ge::TLP("white")).SetTLP("green").Save(ctx_)); }},
      {"deleted", [&] { ASSERT_FALSE(client_.GraphEdge().DeleteOneID(edges_[5]).Exec(ctx_)); }},
      {"raw SQL",
       [&] {
         Sql("UPDATE graph_edges SET tlp = ? WHERE id = ?", {std::string("amber"), edges_[0].String()});
         Sql("DELETE FROM graph_edges WHERE id = ?", {edges_[3].String()});
       }},
      {"end node deleted",
       [&] {
         ASSERT_FALSE(client_.GraphNode().DeleteOneID(c_).Exec(ctx_));
         nodes_.pop_back();
       }},
  };
  for (const auto& [name, step] : steps) {
    step();
    if (HasFatalFailure()) return;
    ExpectDegrees(name);
  }
}

TEST_P(DegreeTest, ReadsTheKeptDegreesDoNotCoverCountTheEdges) {
  if (pg()) GTEST_SKIP() << "the degrees are kept on SQLite only";
  // Deliberately wrong kept counts show which reads use them.
  Sql("UPDATE graph_node_degrees SET out_n = out_n + 100");
  const Viewer plain{mine_, {}, "red"};
  auto [kept, counted] = Neighbours(ctx_, plain, a_);
  EXPECT_NE(kept, counted);
  {
    SCOPED_TRACE("viewer in a consortium");
    auto [got, want] = Neighbours(ctx_, {mine_, {Uuid::New()}, "red"}, a_);
    EXPECT_EQ(got, want);
  }
  {
    SCOPED_TRACE("no cache");
    auto nb = Must(GetNodeNeighbors(ctx_, client_, plain, a_, nullptr));
    DegreeMap got;
    for (const auto& [id, d] : nb.degrees) got[id] = {d.out, d.in};
    EXPECT_EQ(got, counted);
  }
  {
    SCOPED_TRACE("the schema changed after the cache read its generation");
    ASSERT_FALSE(client_.Schema().Create(ctx_, MigrationOptions()));
    ReadRowCache rows;  // the handle reads the generation afresh
    ReadCache cache(&rows, client_);
    cache.Start(ctx_);
    ASSERT_FALSE(cache.unverified());
    ASSERT_TRUE(cache.KeptDegreesCookie());
    Sql("DROP TRIGGER graph_node_degrees_ai");
    auto [got, want] = Neighbours(ctx_, plain, a_, &cache);
    EXPECT_EQ(got, want);
  }
  {
    SCOPED_TRACE("a trigger missing");
    auto [got, want] = Neighbours(ctx_, plain, a_);
    EXPECT_EQ(got, want);
  }
  // The migration at start-up puts the trigger back and rebuilds the counts.
  ASSERT_FALSE(client_.Schema().Create(ctx_));
  ASSERT_FALSE(client_.Schema().Create(ctx_, MigrationOptions()));
  ExpectDegrees("rebuilt");
  {
    SCOPED_TRACE("another traverser of edges");
    Sql("UPDATE graph_node_degrees SET in_n = in_n + 100");
    client_.GraphEdge().Intercept({std::make_shared<data::intercept::TraverseGraphEdge>(
        [](const Context&, data::GraphEdgeQuery& q) -> Error {
          q.Where(ge::TLP("white"));
          return Error();
        })});
    auto [got, want] = Neighbours(ctx_, plain, a_);
    EXPECT_EQ(got, want);
  }
}

NQ_DATA_BACKENDS(DegreeTest);

}  // namespace
}  // namespace nq::graph
