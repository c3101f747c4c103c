// The walks with the tenants' adjacency index and without it give the same
// answers in the same order, with the same errors, on a graph of two
// tenants and a consortium with nodes and edges of every TLP, archived and
// draft rows, an edge to the other tenant's node, parallel edges and loops;
// also after another writer's changes between the walks, which the index
// reads from the record of changed rows (scanning again where the record
// cannot say what changed); and the budget the indexes are kept within.
#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "data/data_fixture.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "graph/adjacency.h"
#include "graph/read_generation.h"
#include "nqql/exec.h"
#include "nqql/parse.h"

namespace nq::nqql {
namespace {

const std::vector<std::string> kTypes = {"hbi", "nbi", "domain", "cluster"};
const std::vector<std::string> kEdgeTypes = {"related_to", "resolves_to", "forms"};
const std::vector<std::string> kTLPs = {"white", "green", "amber", "amber+strict", "red"};

class IndexWalks : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    data::intercept::HideDrafts(client_);
    if (Error e = client_.Schema().Create(ctx_, graph::MigrationOptions())) FAIL() << e.Message();
    tenant_ = Must(client_.Tenant().Create().SetName("t").Save(ctx_))->ID;
    other_ = Must(client_.Tenant().Create().SetName("o").Save(ctx_))->ID;
    consortium_ = Must(client_.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx_))->ID;
    for (const Uuid& t : {tenant_, other_}) {
      Must(client_.ConsortiumMembership().Create().SetConsortiumID(consortium_).SetTenantID(t)
               .SetJoinedAt(Time::Now()).SetRevokedAt(Time()).Save(ctx_));
    }
    std::mt19937 random(7);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (int i = 0; i < 60; ++i) {
      const bool archived = i % 11 == 5, draft = i % 13 == 7, shared = i % 9 == 4;
      mine_.push_back(Node(tenant_, kTypes[pick(kTypes.size())], "m" + std::to_string(i), kTLPs[i % kTLPs.size()],
                           archived, draft, shared));
    }
    for (int i = 0; i < 8; ++i) {
      theirs_.push_back(Node(other_, "hbi", "o" + std::to_string(i), kTLPs[i % kTLPs.size()], false, false, true));
    }
    for (int i = 0; i < 170; ++i) {
      const Uuid from = mine_[pick(mine_.size())], to = mine_[pick(mine_.size())];
      Edge(tenant_, kEdgeTypes[pick(kEdgeTypes.size())], from, to, kTLPs[pick(kTLPs.size())], i % 17 == 3,
           i % 19 == 2);
    }
    Edge(tenant_, "related_to", mine_[0], mine_[1], "white", false, false);  // a parallel edge
    Edge(tenant_, "related_to", mine_[0], mine_[1], "white", false, false);
    Edge(tenant_, "related_to", mine_[2], mine_[2], "white", false, false);  // a loop
    Edge(tenant_, "forms", mine_[3], theirs_[0], "white", false, false);     // to the other tenant's node
    for (int i = 0; i < 12; ++i) {
      Edge(other_, "related_to", theirs_[i % theirs_.size()], mine_[pick(mine_.size())], "white", false, false);
    }
  }

  Uuid Node(const Uuid& org, const std::string& type, const std::string& value, const std::string& tlp,
            bool archived, bool draft, bool shared) {
    auto b = client_.GraphNode().Create().SetTypeName(type).SetTLP(tlp).SetProperties({{"value", value}})
                 .SetArchived(archived).SetDraft(draft).SetOrgID(org);
    if (shared) b.SetConsortiumID(consortium_);
    return Must(b.Save(ctx_))->ID;
  }
  Uuid Edge(const Uuid& org, const std::string& type, const Uuid& from, const Uuid& to, const std::string& tlp,
            bool archived, bool draft) {
    return Must(client_.GraphEdge().Create().SetTypeName(type).SetTLP(tlp).SetArchived(archived).SetDraft(draft)
                    .SetProperties({{"w", edges_++ % 5}}).SetOrgID(org).SetFromNodeID(from).SetToNodeID(to)
                    .Save(ctx_))
        ->ID;
  }

  // The answer as text: node ids, edge ids (in order), the cut mark, or the
  // error's text.
  std::string Answer(const std::string& text, graph::AdjacencyIndex* index, const Context& ctx,
                     size_t cap = 10000, QueryBounds bounds = {}) {
    auto doc = Parse(text);
    if (!doc) return "parse: " + doc.error().Message();
    Caller caller{tenant_, Uuid(), "amber", false};
    caller.bounds = bounds;
    caller.from_node_cap = cap;
    caller.adjacency = index;
    auto g = ExecuteWithParams(ctx, client_, *doc, caller, nlohmann::json::object());
    if (!g) return "error: " + g.error().Message();
    std::vector<std::string> nodes, edges;
    for (const auto& n : g->Nodes) nodes.push_back(n->ID.String().substr(0, 8));
    for (const auto& e : g->Edges) edges.push_back(e->ID.String().substr(0, 8));
    std::string out = g->Truncated ? "cut;" : ";";
    for (const auto& n : nodes) out += n + ",";
    out += ";";
    for (const auto& e : edges) out += e + ",";
    return out;
  }

  std::string Value(size_t i) const { return "\"m" + std::to_string(i) + "\""; }

  // Runs every walk both ways and expects the same answers.
  void ExpectSameAnswers(graph::AdjacencyIndex& index) {
    struct Case {
      std::string query;
      size_t cap = 10000;
      QueryBounds bounds{};
    };
    std::vector<Case> cases;
    for (size_t i : {0, 1, 3, 4, 7, 12, 20, 33}) {
      const std::string seed = "indicator.value = " + Value(i);
      cases.push_back({"from " + seed + " depth 1"});
      cases.push_back({"from " + seed + " depth 2"});
      cases.push_back({"from " + seed + " depth = 2"});
      cases.push_back({"from " + seed});
      cases.push_back({seed + " > +related_to > indicator > +related_to > indicator"});
      cases.push_back({seed + " > +related_to > hbi < +resolves_to < indicator"});
      cases.push_back({seed + " > +forms > cluster > +related_to"});
      cases.push_back({seed + " >> domain >> indicator >> indicator"});
      cases.push_back({seed + " << indicator << indicator"});
      cases.push_back({"count " + seed + " >> indicator >> indicator"});
      cases.push_back({seed + " >> +indicator.value ~= \"m1\" >> indicator"});  // a property test on a step
      // Property tests on edges and nodes of every step, the last one's too,
      // numbers and texts, either way round; a last step that ends on edges.
      cases.push_back({seed + " > +related_to [w >= 2] > indicator > +related_to [w <= \"3\"] > indicator"});
      cases.push_back({seed + " >> -domain.value ~= \"m2\" or .value ~= \"m3\" > -forms [w != 0] > +indicator.value ~= \"m\""});
      cases.push_back({seed + " > -resolves_to [w = 1] > +indicator.value !~= \"m4\""});
      cases.push_back({seed + " >> indicator > +related_to [w >= 2]"});
      cases.push_back({"path from " + seed + " to domain"});
    }
    cases.push_back({"hbi >> indicator >> indicator"});
    cases.push_back({"cluster >> indicator >> indicator order by value desc limit 7"});
    cases.push_back({"hbi >> indicator >> indicator", 3});  // a cut step
    cases.push_back({"indicator > -forms [w >= 2] > +indicator.value ~= \"m1\" or .value ~= \"m2\" << indicator"});
    cases.push_back({"hbi > +related_to [w <= 2] > indicator > +related_to [w >= 1] > +indicator.value ~= \"m\""});
    cases.push_back({"indicator > -forms [w >= 1] > +indicator.value ~= \"m\" >> indicator", 12});
    // The fault of a later step's condition, met when the step is reached.
    cases.push_back({"hbi >> indicator > +related_to [after \"yesterday\"] > indicator"});
    cases.push_back({"hbi.value = \"none\" >> indicator > +related_to [after \"yesterday\"] > indicator"});
    cases.push_back({"from hbi.value = " + Value(0), 5});    // a cut expansion
    cases.push_back({"hbi." + std::string("consortium = \"") + consortium_.String() + "\" >> indicator >> indicator"});
    QueryBounds tight;
    tight.max_visited = 40;
    cases.push_back({"hbi >> indicator >> indicator", 10000, tight});
    cases.push_back({"indicator > -forms [w >= 1] > +indicator.value ~= \"m\" >> indicator", 10000, tight});
    cases.push_back({"from domain depth 3", 10000, tight});
    const Context drafts = data::intercept::WithDrafts(ctx_);
    for (const auto& c : cases) {
      for (const Context* ctx : std::vector<const Context*>{&ctx_, &drafts}) {
        SCOPED_TRACE(c.query + (ctx == &drafts ? " (drafts)" : ""));
        const std::string sql = Answer(c.query, nullptr, *ctx, c.cap, c.bounds);
        EXPECT_EQ(Answer(c.query, &index, *ctx, c.cap, c.bounds), sql);
      }
    }
  }

  Uuid tenant_, other_, consortium_;
  std::vector<Uuid> mine_, theirs_;
  int edges_ = 0;
};

TEST_P(IndexWalks, GiveWhatTheSQLWalksGive) {
  graph::AnswerTags tags("k");
  graph::AdjacencyIndex index(64u << 20, tags);
  ExpectSameAnswers(index);
  const graph::AdjacencyStats st = index.Stats();
  EXPECT_EQ(st.tenants, 1u);
  EXPECT_EQ(st.builds, 1u);  // nothing was written between the walks
  EXPECT_GT(st.hits, 0u);
}

TEST_P(IndexWalks, SeeEveryWriteOfAnotherWriterAtTheNextWalk) {
  graph::AnswerTags tags("k");
  graph::AdjacencyIndex index(64u << 20, tags);
  ExpectSameAnswers(index);
  const Uuid fresh = Node(tenant_, "hbi", "m100", "white", false, false, false);
  const Uuid lone = Node(tenant_, "hbi", "m101", "white", false, false, false);
  const Uuid moved = Edge(tenant_, "related_to", mine_[5], mine_[6], "white", false, false);
  const Uuid repointed = Edge(tenant_, "resolves_to", mine_[7], mine_[8], "white", false, false);
  ExpectSameAnswers(index);
  // Raw statements stand for another process: only the database sees them.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"edges archived",
       [&] { Sql("UPDATE graph_edges SET archived = ? WHERE graph_node_outbound_edges = ?", {true, mine_[0].String()}); }},
      {"a node made a draft, a red edge and a new node's edge",
       [&] {
         Sql("UPDATE graph_nodes SET draft = ? WHERE id = ?", {true, mine_[1].String()});
         Edge(tenant_, "related_to", mine_[4], mine_[7], "red", false, false);
         Edge(tenant_, "related_to", fresh, mine_[12], "white", false, false);
       }},
      {"edges deleted",
       [&] { Sql("DELETE FROM graph_edges WHERE graph_node_inbound_edges = ?", {mine_[20].String()}); }},
      {"a node's level and another's type",
       [&] {
         Sql("UPDATE graph_nodes SET tlp = ? WHERE id = ?", {"red", mine_[3].String()});
         Sql("UPDATE graph_nodes SET type_name = ? WHERE id = ?", {"domain", mine_[4].String()});
       }},
      {"a node moved to the other tenant",
       [&] { Sql("UPDATE graph_nodes SET graph_node_org = ? WHERE id = ?", {other_.String(), mine_[7].String()}); }},
      {"an edge moved to the other tenant and one given another end",
       [&] {
         Sql("UPDATE graph_edges SET graph_edge_org = ? WHERE id = ?", {other_.String(), moved.String()});
         Sql("UPDATE graph_edges SET graph_node_inbound_edges = ? WHERE id = ?", {lone.String(), repointed.String()});
       }},
      {"a node taken out of the consortium and a deleted node",
       [&] {
         Sql("UPDATE graph_nodes SET graph_node_consortium = NULL WHERE id = ?", {mine_[4].String()});
         Sql("DELETE FROM graph_edges WHERE graph_node_outbound_edges = ? OR graph_node_inbound_edges = ?",
             {mine_[33].String(), mine_[33].String()});
         Sql("DELETE FROM graph_nodes WHERE id = ?", {mine_[33].String()});
       }},
      {"a node moved back", [&] {
         Sql("UPDATE graph_nodes SET graph_node_org = ? WHERE id = ?", {tenant_.String(), mine_[7].String()});
       }}};
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    write();
    ExpectSameAnswers(index);
  }
  // Every write was read from the record of changes, none by a scan.
  const graph::AdjacencyStats st = index.Stats();
  EXPECT_EQ(st.builds, 1u);
  EXPECT_GE(st.updates, writes.size() + 1);
}

// More changes than the index keeps beside its scan are folded into new
// rows in memory, also when many edges are gone; still no scan.
TEST_P(IndexWalks, ManyChangesAreFoldedWithoutAScan) {
  graph::AnswerTags tags("k");
  graph::AdjacencyIndex index(64u << 20, tags);
  ExpectSameAnswers(index);
  std::mt19937 random(11);
  auto edges = client_.GraphEdge();
  std::vector<data::GraphEdgeCreate> rows;
  for (int i = 0; i < 4200; ++i) {
    auto b = edges.Create();
    b.SetTypeName(kEdgeTypes[random() % kEdgeTypes.size()]).SetTLP(kTLPs[random() % kTLPs.size()]).SetOrgID(tenant_)
        .SetFromNodeID(mine_[random() % mine_.size()]).SetToNodeID(mine_[random() % mine_.size()])
        .SetProperties({{"w", 1}});
    rows.push_back(std::move(b));
  }
  Must(edges.CreateBulk(std::move(rows)).Save(ctx_));
  ExpectSameAnswers(index);
  Sql("DELETE FROM graph_edges WHERE graph_node_outbound_edges IN (?, ?, ?, ?, ?, ?, ?, ?)",
      {mine_[0].String(), mine_[1].String(), mine_[2].String(), mine_[3].String(), mine_[4].String(),
       mine_[5].String(), mine_[6].String(), mine_[7].String()});
  Sql("UPDATE graph_edges SET archived = ? WHERE graph_node_inbound_edges = ?", {true, mine_[9].String()});
  ExpectSameAnswers(index);
  EXPECT_EQ(index.Stats().builds, 1u);
}

// PostgreSQL numbers changes when they are written, not when they commit:
// a transaction that began before the index's last read and commits after
// it is still seen.
TEST_P(IndexWalks, AChangeCommittedAfterALaterOneIsSeen) {
  if (!pg()) GTEST_SKIP() << "SQLite has one writer at a time";
  graph::AnswerTags tags("k");
  graph::AdjacencyIndex index(64u << 20, tags);
  ExpectSameAnswers(index);
  auto tx = client_.BeginTx(ctx_).value();
  Must(tx->GraphEdge().Create().SetTypeName("related_to").SetTLP("white").SetProperties({{"w", 1}})
           .SetOrgID(tenant_).SetFromNodeID(mine_[0]).SetToNodeID(mine_[33]).Save(ctx_));
  Edge(tenant_, "related_to", mine_[1], mine_[20], "white", false, false);
  ExpectSameAnswers(index);
  ASSERT_FALSE(tx->Commit());
  ExpectSameAnswers(index);
  EXPECT_EQ(index.Stats().builds, 1u);
}

TEST_P(IndexWalks, ScanAgainWhereTheRecordCannotSayWhatChanged) {
  graph::AnswerTags tags("k");
  graph::AdjacencyIndex index(64u << 20, tags), behind(64u << 20, tags);
  ExpectSameAnswers(index);
  ExpectSameAnswers(behind);
  // Pruned below what the index read: nothing lost, no scan. (On
  // PostgreSQL an index knows only the oldest transaction running when it
  // read, which other sessions of the server hold back, so a prune may make
  // it scan once more than it had to.)
  Edge(tenant_, "related_to", mine_[1], mine_[2], "white", false, false);
  ExpectSameAnswers(index);
  ASSERT_FALSE(graph::PruneAdjacencyChanges(ctx_, client_, 1));
  Edge(tenant_, "related_to", mine_[2], mine_[3], "white", false, false);
  ExpectSameAnswers(index);
  if (!pg()) { EXPECT_EQ(index.Stats().builds, 1u); }
  // Pruned past what the other read: it scans. (PostgreSQL prunes only
  // what every snapshot sees, which other sessions can hold back: the mark
  // such a prune leaves stands for it.)
  for (int i = 0; i < 4; ++i) Edge(tenant_, "forms", mine_[10 + i], mine_[20 + i], "white", false, false);
  if (pg()) {
    Sql("INSERT INTO graph_adjacency_changes (kind, mark) VALUES (3, 4611686018427387904)");
  } else {
    ASSERT_FALSE(graph::PruneAdjacencyChanges(ctx_, client_, 1));
  }
  ExpectSameAnswers(behind);
  EXPECT_EQ(behind.Stats().builds, 2u);
  // A reset mark, as a migration that made a trigger afresh leaves.
  const uint64_t builds = index.Stats().builds;
  Sql("INSERT INTO graph_adjacency_changes (kind) VALUES (2)");
  ExpectSameAnswers(index);
  EXPECT_EQ(index.Stats().builds, builds + 1);
  // A dropped trigger: the walks read in SQL until the migration puts it back.
  Sql(pg() ? "DROP TRIGGER graph_adjacency_edges_i ON graph_edges" : "DROP TRIGGER graph_adjacency_edges_ai");
  Edge(tenant_, "related_to", mine_[5], mine_[9], "white", false, false);
  const uint64_t hits = index.Stats().hits;
  ExpectSameAnswers(index);
  EXPECT_EQ(index.Stats().hits, hits);
  EXPECT_EQ(index.Stats().tenants, 0u);
  ASSERT_FALSE(client_.Schema().Create(ctx_, graph::MigrationOptions()));
  ExpectSameAnswers(index);
  EXPECT_EQ(index.Stats().tenants, 1u);
  EXPECT_GT(index.Stats().hits, hits);
}

TEST_P(IndexWalks, TenantsPastTheBudgetWalkInSQL) {
  graph::AnswerTags tags("k");
  graph::AdjacencyIndex none(1024, tags);  // smaller than any tenant's index
  ExpectSameAnswers(none);
  // Nor is it scanned again after every write.
  Edge(tenant_, "related_to", mine_[1], mine_[2], "white", false, false);
  ExpectSameAnswers(none);
  EXPECT_EQ(none.Stats().builds, 1u);
  EXPECT_EQ(none.Stats().tenants, 0u);
  EXPECT_EQ(none.Stats().hits, 0u);
  EXPECT_GT(none.Stats().fallbacks, 0u);
}

TEST_P(IndexWalks, TheLeastRecentlyUsedTenantMakesRoom) {
  auto size_of = [&](const Uuid& t) { return Must(graph::BuildTenantAdjacency(ctx_, client_, t))->bytes(); };
  const size_t mine = size_of(tenant_), theirs = size_of(other_);
  graph::AnswerTags tags("k");
  graph::AdjacencyIndex index(mine + theirs - 1, tags);  // either fits, not both
  // The first look at a generation walks in SQL; the second builds.
  auto use = [&](const Uuid& t) {
    (void)index.Current(ctx_, client_, t);
    return index.Current(ctx_, client_, t) != nullptr;
  };
  EXPECT_TRUE(use(tenant_));
  EXPECT_TRUE(use(other_));
  graph::AdjacencyStats st = index.Stats();
  EXPECT_EQ(st.tenants, 1u);
  EXPECT_EQ(st.evictions, 1u);
  EXPECT_EQ(st.bytes, theirs);
  EXPECT_TRUE(use(tenant_));
  st = index.Stats();
  EXPECT_EQ(st.evictions, 2u);
  EXPECT_EQ(st.bytes, mine);
  EXPECT_LE(st.bytes, st.max_bytes);
}

// Levels and edge sets wider than one statement's 1,000 ids: a hub with
// 1,300 neighbours (some archived, some drafts, some another tenant's), a
// second level behind part of them, and edges among the neighbours. Both
// walks list each level by id, the edges by id, and a cut level keeps its
// lowest ids; and so do hop chains over it; also after another writer's
// changes.
TEST_P(IndexWalks, LevelsPastOneStatementAreListedByIdOnBothWalks) {
  auto nodes = [&](const Uuid& org, size_t n, const std::string& prefix) {
    std::vector<data::GraphNodeCreate> rows;
    for (size_t i = 0; i < n; ++i) {
      rows.push_back(client_.GraphNode().Create().SetTypeName(i % 2 ? "hbi" : "domain").SetTLP("white")
                         .SetProperties({{"value", prefix + std::to_string(i)}}).SetArchived(i % 97 == 3)
                         .SetDraft(i % 89 == 5).SetOrgID(org));
    }
    std::vector<Uuid> ids;
    for (const auto& r : Must(client_.GraphNode().CreateBulk(std::move(rows)).Save(ctx_))) ids.push_back(r->ID);
    return ids;
  };
  auto edges = [&](const std::vector<std::pair<Uuid, Uuid>>& ends) {
    std::vector<data::GraphEdgeCreate> rows;
    for (size_t i = 0; i < ends.size(); ++i) {
      rows.push_back(client_.GraphEdge().Create().SetTypeName("related_to").SetTLP("white").SetOrgID(tenant_)
                         .SetArchived(i % 101 == 7).SetDraft(i % 83 == 9).SetProperties({{"w", i % 5}})
                         .SetFromNodeID(ends[i].first)
                         .SetToNodeID(ends[i].second));
    }
    Must(client_.GraphEdge().CreateBulk(std::move(rows)).Save(ctx_));
  };
  const Uuid hub = Node(tenant_, "hbi", "hub", "white", false, false, false);
  const std::vector<Uuid> near = nodes(tenant_, 1300, "n"), far = nodes(tenant_, 700, "f");
  const std::vector<Uuid> foreign = nodes(other_, 20, "x");
  std::mt19937 random(11);
  std::vector<std::pair<Uuid, Uuid>> ends;
  for (size_t i = 0; i < near.size(); ++i) ends.emplace_back(i % 3 ? hub : near[i], i % 3 ? near[i] : hub);
  for (size_t i = 0; i < far.size(); ++i) ends.emplace_back(near[random() % near.size()], far[i]);
  for (int i = 0; i < 1500; ++i) ends.emplace_back(near[random() % near.size()], near[random() % near.size()]);
  for (const Uuid& x : foreign) ends.emplace_back(hub, x);
  edges(ends);

  graph::AnswerTags tags("k");
  graph::AdjacencyIndex index(64u << 20, tags);
  const std::string seed = "hbi.value = \"hub\"";
  QueryBounds tight;
  tight.max_visited = 2500;
  std::vector<std::tuple<std::string, size_t, QueryBounds>> cases = {
      {"from " + seed + " depth 1", 10000, {}},  {"from " + seed + " depth 2", 10000, {}},
      {"from " + seed, 10000, {}},               {"from " + seed + " depth = 2", 10000, {}},
      {"from " + seed + " depth 2", 500, {}},    {"from " + seed + " depth 2", 1400, {}},
      {"count from " + seed + " depth 2", 10000, {}}, {"from " + seed + " depth 2", 10000, tight},
      // Hop chains whose steps span several statements, cut or not, with
      // conditions on edge and node properties.
      {seed + " >> >> indicator", 10000, {}},    {seed + " >> >> indicator", 300, {}},
      {seed + " << >> indicator", 10000, {}},    {"count " + seed + " >> << >>", 10000, {}},
      {seed + " > +related_to [w >= 2] > +domain.value ~= \"n1\" > +related_to [w <= 3] > indicator", 10000, {}},
      {seed + " > +related_to [w >= 2] > +domain.value ~= \"n1\" > +related_to [w <= 3] > indicator", 500, {}},
      {seed + " >> >> indicator", 10000, tight}};
  // Shortest paths with many equally short chains (through the neighbours,
  // whose edges to the hub are archived or drafts for some), over frontiers
  // of several batches; bounds met inside the second level.
  for (const std::string to : {"f13", "f251", "f407", "n7", "n9", "n5"}) {
    const std::string path = "path from " + seed + " to indicator.value = \"" + to + "\"";
    cases.emplace_back(path, 10000, QueryBounds{});
    for (const size_t bound : {2500, 6500, 7000, 7500, 8000, 9000}) {
      QueryBounds b;
      b.max_visited = bound;
      cases.emplace_back(path, 10000, b);
    }
    cases.emplace_back(path + " depth 1", 10000, QueryBounds{});
  }
  // Many seeds (a first frontier of several batches) and many targets.
  for (const std::string& path : std::vector<std::string>{"path from domain to indicator.value = \"f13\"",
                                                         "path from " + seed + " to domain",
                                                         "path from hbi.value ~= \"f1\" to domain.value ~= \"n2\""}) {
    cases.emplace_back(path, 10000, QueryBounds{});
    cases.emplace_back(path + " depth 2", 10000, tight);
  }
  const Context drafts = data::intercept::WithDrafts(ctx_);
  auto expect_same = [&] {
    for (const auto& [query, cap, bounds] : cases) {
      for (const Context* ctx : std::vector<const Context*>{&ctx_, &drafts}) {
        SCOPED_TRACE(query + " cap " + std::to_string(cap) + (ctx == &drafts ? " (drafts)" : ""));
        const std::string sql = Answer(query, nullptr, *ctx, cap, bounds);
        EXPECT_EQ(Answer(query, &index, *ctx, cap, bounds), sql);
      }
    }
  };
  expect_same();
  // The cut level keeps the readable neighbours with the lowest ids, listed
  // by id after the seed.
  {
    auto doc = Must(Parse("from " + seed + " depth 2"));
    Caller caller{tenant_, Uuid(), "amber", false};
    caller.from_node_cap = 500;
    caller.adjacency = &index;
    const auto g = Must(ExecuteWithParams(ctx_, client_, doc, caller, nlohmann::json::object()));
    ASSERT_EQ(g.Nodes.size(), 500u);
    EXPECT_TRUE(g.Truncated);
    std::vector<Uuid> readable;
    for (size_t i = 0; i < near.size(); ++i) {  // node i is reached by edge i, unless one is archived or a draft
      if (i % 97 != 3 && i % 89 != 5 && i % 101 != 7 && i % 83 != 9) readable.push_back(near[i]);
    }
    std::sort(readable.begin(), readable.end());
    readable.resize(499);
    std::vector<Uuid> got;
    for (size_t i = 1; i < g.Nodes.size(); ++i) got.push_back(g.Nodes[i]->ID);
    EXPECT_EQ(got, readable);
    EXPECT_TRUE(std::is_sorted(g.Edges.begin(), g.Edges.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; }));
  }
  // Another writer: neighbours archived and added, edges among them deleted.
  Sql("UPDATE graph_nodes SET archived = ? WHERE id = ? OR id = ?", {true, near[10].String(), near[11].String()});
  const std::vector<Uuid> more = nodes(tenant_, 40, "m");
  std::vector<std::pair<Uuid, Uuid>> more_ends;
  for (const Uuid& m : more) more_ends.emplace_back(hub, m);
  edges(more_ends);
  Sql("DELETE FROM graph_edges WHERE graph_node_outbound_edges = ? AND graph_node_inbound_edges <> ?",
      {near[20].String(), hub.String()});
  expect_same();
  const graph::AdjacencyStats st = index.Stats();
  EXPECT_EQ(st.builds, 1u);
  EXPECT_GT(st.hits, 0u);
}

NQ_DATA_BACKENDS(IndexWalks);

}  // namespace
}  // namespace nq::nqql
