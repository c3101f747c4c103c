// The kept node counts and degrees belong to the migration: a database made
// afresh and one upgraded from the previous schema (on SQLite one whose
// insert trigger counted every edge itself, with no batch mark; on
// PostgreSQL one with no kept counts) end with the same triggers and the
// same counts, and those counts are what a fresh count gives.
#include "data/data_fixture.h"
#include "data/gen/graph_edge.h"
#include "data/gen/tenant.h"
#include "data/migrate/kept_state.h"
#include "graph/batch.h"
#include "graph/edge_store.h"
#include "graph/read_generation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nq::graph {
namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Snapshot {
  std::map<std::string, std::string> triggers;  // name -> text (PostgreSQL: the name alone)
  Rows degrees;
  Rows counts;
  bool operator==(const Snapshot&) const = default;
};

class KeptState : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 6; ++i) nodes_.push_back(Uuid::New());
    for (int i = 0; i < 8; ++i) edges_.push_back(Uuid::New());
  }

  void Exec(const std::string& q) { ASSERT_TRUE(client_.config().driver->Exec(ctx_, q, {}).ok()) << q; }

  Rows Text(const std::string& q) {
    Rows out;
    for (const auto& r : Sql(q).rows) {
      std::vector<std::string> row;
      for (const auto& c : r) row.push_back(data::driver::CellText(c));
      out.push_back(std::move(row));
    }
    return out;
  }

  // Nodes, and edges by the batch writers (an edge to itself, another level)
  // and the one-row write.
  void WriteFirst() {
    tenant_ = Must(client_.Tenant().Create().SetID(tenant_id_).SetName("acme").Save(ctx_))->ID;
    HeldWrite held(ctx_, client_);
    std::vector<RawNode> rows;
    for (const Uuid& id : nodes_) rows.push_back({"hbi", "white", {{"value", id.String()}}, id});
    for (auto& made : CreateNodesRaw(held, rows, Uuid(), tenant_)) ASSERT_TRUE(made.ok()) << made.error().Message();
    ASSERT_FALSE(held.Commit());
    std::vector<NewEdge> in;
    for (auto [from, to] : {std::pair{0, 1}, {0, 2}, {1, 1}}) {
      NewEdge e;
      e.tenant = tenant_;
      e.from = nodes_[from];
      e.to = nodes_[to];
      e.type_name = "leads_to";
      in.push_back(e);
    }
    // Two in a transaction of their own, the edge to itself in one held open.
    const std::vector<Uuid> ids(edges_.begin(), edges_.begin() + 2), self_ids{edges_[2]};
    for (auto& made : CreateEdges(ctx_, client_, {in[0], in[1]}, &ids)) ASSERT_TRUE(made.ok()) << made.error().Message();
    HeldWrite held_edges(ctx_, client_);
    for (auto& made : CreateEdges(held_edges, {in[2]}, &self_ids)) ASSERT_TRUE(made.ok()) << made.error().Message();
    ASSERT_FALSE(held_edges.Commit());
    std::vector<RawEdge> raw = {{nodes_[2], nodes_[3], "leads_to", "amber", edges_[3]},
                                {nodes_[3], nodes_[0], "leads_to", "", edges_[4]}};
    for (auto& made : CreateEdgesRaw(ctx_, client_, raw, Uuid(), tenant_)) {
      ASSERT_TRUE(made.ok()) << made.error().Message();
    }
  }

  // More batches, a delete and an archive of edges written before.
  void WriteSecond() {
    std::vector<RawEdge> raw = {{nodes_[4], nodes_[5], "leads_to", "", edges_[5]},
                                {nodes_[5], nodes_[5], "leads_to", "green", edges_[6]},
                                {nodes_[0], nodes_[5], "leads_to", "", edges_[7]}};
    for (auto& made : CreateEdgesRaw(ctx_, client_, raw, Uuid(), tenant_)) {
      ASSERT_TRUE(made.ok()) << made.error().Message();
    }
    ASSERT_FALSE(DeleteEdge(ctx_, client_, Uuid(), tenant_, edges_[1]));
    ASSERT_TRUE(client_.GraphEdge().UpdateOneID(edges_[3]).SetArchived(true).Save(ctx_).ok());
  }

  // Removes every row the writes made.
  void Wipe() {
    for (const char* t : {"audit_logs", "graph_edges", "graph_nodes", "tenants"}) Exec(std::string("DELETE FROM ") + t);
  }

  // SQLite's kept objects as the previous schema had them: the same tables
  // and triggers, but an insert trigger that counts every edge and no batch
  // mark.
  void MakePreviousSchema() {
    std::string insert_trigger;
    for (const auto& k : data::migrate::KeptTables()) {
      for (const auto& t : k.triggers) {
        if (t.name == std::string("graph_node_degrees_ai")) insert_trigger = t.sql;
      }
    }
    const std::string mark = " WHEN NOT EXISTS (SELECT 1 FROM graph_node_degrees_batch)";
    const size_t at = insert_trigger.find(mark);
    ASSERT_NE(at, std::string::npos);
    insert_trigger.erase(at, mark.size());
    Exec("DROP TRIGGER graph_node_degrees_ai");
    Exec("DROP TABLE graph_node_degrees_batch");
    Exec("DELETE FROM graph_node_degrees");
    Exec(insert_trigger);
  }

  Snapshot Take() {
    Snapshot s;
    if (pg()) {
      for (const auto& r : Text("SELECT t.tgname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid WHERE NOT "
                                "t.tgisinternal AND c.relname IN ('graph_nodes', 'graph_edges') "
                                "AND c.relnamespace = current_schema()::regnamespace")) {
        s.triggers[r[0]] = "";
      }
      const std::string key = "graph_node_org, type_name, archived, draft, tlp";
      s.counts = Text("SELECT " + key + ", SUM(n)::bigint FROM graph_node_counts GROUP BY " + key +
                      " HAVING SUM(n) <> 0 ORDER BY 1, 2, 3, 4, 5");
      EXPECT_EQ(Text("SELECT " + key + ", count(*) FROM graph_nodes GROUP BY " + key + " ORDER BY 1, 2, 3, 4, 5"),
                s.counts);
      return s;
    }
    for (const auto& r : Text("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                              "'graph_node_%'")) {
      s.triggers[r[0]] = r[1];
    }
    const std::string degrees =
        "SELECT node, graph_edge_org, archived, draft, tlp, out_n, in_n FROM graph_node_degrees WHERE out_n <> 0 OR "
        "in_n <> 0 ORDER BY 1, 2, 3, 4, 5";
    const std::string counts =
        "SELECT graph_node_org, type_name, archived, draft, tlp, n FROM graph_node_counts WHERE n <> 0 ORDER BY 1, 2, 3, "
        "4, 5";
    s.degrees = Text(degrees);
    s.counts = Text(counts);
    // What was kept is what a fresh count gives.
    for (const auto& k : data::migrate::KeptTables()) {
      for (const auto& q : k.recount) Exec(q);
    }
    EXPECT_EQ(Text(degrees), s.degrees);
    EXPECT_EQ(Text(counts), s.counts);
    return s;
  }

  Uuid tenant_id_ = Uuid::New();
  Uuid tenant_;
  std::vector<Uuid> nodes_, edges_;
};

TEST_P(KeptState, FreshAndUpgradedDatabasesAgree) {
  WriteFirst();
  WriteSecond();
  if (HasFatalFailure()) return;
  const Snapshot fresh = Take();
  ASSERT_EQ(fresh.triggers.size(), pg() ? 4u : 6u);
  ASSERT_FALSE(fresh.counts.empty());
  if (!pg()) {
    ASSERT_FALSE(fresh.degrees.empty());
  }

  Wipe();
  if (pg()) {
    for (const char* t : data::migrate::kPgNodeCountTriggers) Exec(std::string("DROP TRIGGER ") + t + " ON graph_nodes");
    Exec("DROP TABLE graph_node_counts");
  } else {
    MakePreviousSchema();
  }
  WriteFirst();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(client_.Schema().Create(ctx_));  // the upgrade, as at start-up
  WriteSecond();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Take(), fresh);
}

// A batch mark that outlived its write (it cannot, short of a fault) would
// stop the insert trigger: the migration removes it and counts afresh.
TEST_P(KeptState, MigrationClearsABatchMarkLeftBehind) {
  if (pg()) GTEST_SKIP() << "PostgreSQL keeps no counts";
  WriteFirst();
  if (HasFatalFailure()) return;
  Exec("INSERT INTO graph_node_degrees_batch (id) VALUES (1)");
  ASSERT_TRUE(CreateEdgeRaw(ctx_, client_, Uuid(), tenant_, nodes_[4], nodes_[5], "leads_to").ok());
  ASSERT_FALSE(client_.Schema().Create(ctx_));
  EXPECT_TRUE(Sql("SELECT 1 FROM graph_node_degrees_batch").rows.empty());
  Take();
}

// The read generations are the migration's kept state as well: once made, a
// migration changes nothing of them (the counters stay where they are); a
// trigger whose text no longer is its declaration (a column added to the
// table it watches) is made again and the counters move on.
TEST_P(KeptState, ReadGenerationsFollowTheirDeclarations) {
  if (pg()) GTEST_SKIP() << "PostgreSQL makes its generation afresh at every migration";
  ASSERT_FALSE(client_.Schema().Create(ctx_, MigrationOptions()));
  auto counters = [&] { return Text("SELECT (SELECT n FROM graph_read_generation), (SELECT n FROM graph_answer_generation)"); };
  auto plan = [&] {
    return data::migrate::Plan(ctx_, *client_.config().driver, data::Tables(), MigrationOptions()).value();
  };
  const Rows made = counters();
  EXPECT_EQ(plan(), std::vector<std::string>{});
  ASSERT_FALSE(client_.Schema().Create(ctx_, MigrationOptions()));
  EXPECT_EQ(counters(), made);

  const std::string& declared = MigrationOptions().kept.front().triggers.front().sql;
  const std::string name = MigrationOptions().kept.front().triggers.front().name;
  Exec("DROP TRIGGER " + name);
  Exec("CREATE TRIGGER " + name + " AFTER INSERT ON graph_nodes BEGIN SELECT 1; END");
  ASSERT_FALSE(client_.Schema().Create(ctx_, MigrationOptions()));
  EXPECT_EQ(Text("SELECT sql FROM sqlite_master WHERE name = '" + name + "'"), Rows{{declared}});
  EXPECT_NE(counters(), made);
  EXPECT_EQ(plan(), std::vector<std::string>{});
}

NQ_DATA_BACKENDS(KeptState);

}  // namespace
}  // namespace nq::graph
