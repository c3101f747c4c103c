// The node list's total against a count of the rows, after every kind of
// write, beside concurrent writers and after folds: the total comes from the
// counts the triggers keep (on PostgreSQL rows of changes, folded now and
// then); the other filters count the rows.
#include "data/data_fixture.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "graph/batch.h"
#include "graph/merge.h"
#include "graph/node_counts.h"
#include "graph/node_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace nq::graph {
namespace {

namespace gn = data::graphnode;

// An empty type, search or id list leaves that condition out. The TLP keeps its default here, and
// ExpectTotals sets it on the result.
NodeFilter Filter(std::string type, bool archived = false, std::string search = "", std::vector<Uuid> ids = {}) {
  NodeFilter f;
  f.type_name = std::move(type);
  f.archived = archived;
  f.search = std::move(search);
  f.ids = std::move(ids);
  f.limit = 1;  // a full page: the total is counted
  return f;
}

class NodeCounts : public data::testing::DataTest {
 protected:
  // The base SetUp can skip or fail, and that returns from the base alone, so the state is looked
  // at again before the client is used.
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // From here a list leaves drafts out unless its context comes from WithDrafts, which is the
    // switch Listed uses.
    data::intercept::HideDrafts(client_);
    tenant_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    other_ = Must(client_.Tenant().Create().SetName("other").Save(ctx_))->ID;
    // The tenant starts with two hbi, one host and two clusters, all white and not archived. The
    // tests pick nodes by their place in this order, so a type put in the middle would shift what
    // later steps change.
    for (const char* type : {"hbi", "hbi", "host", "cluster", "cluster"}) ids_.push_back(Node(type));
    // One hbi under the second tenant: a count that forgot the tenant would give 3 for hbi instead
    // of 2.
    Node("hbi", other_);
  }

  Uuid Node(const std::string& type, std::optional<Uuid> tenant = {}) {
    return Must(CreateNodeRaw(ctx_, client_, type, "white", nlohmann::json::object(), Uuid(), tenant.value_or(tenant_)))
        ->ID;
  }

  // The rows a list would count, counted in SQL.
  int64_t Counted(const std::string& type, bool archived, bool drafts, const std::string& tlp = "") {
    // Conditions and arguments are appended in step, since the placeholders are matched by
    // position. An empty type or TLP adds no condition, and drafts = true counts drafts together
    // with published nodes, not drafts alone.
    std::string q = "SELECT COUNT(*) FROM graph_nodes WHERE graph_node_org = ? AND archived = ?";
    data::driver::Args args{tenant_.String(), archived};
    if (!type.empty()) {
      q += " AND type_name = ?";
      args.emplace_back(type);
    }
    if (!drafts) {
      q += " AND draft = ?";
      args.emplace_back(false);
    }
    if (!tlp.empty()) {
      q += " AND tlp = ?";
      args.emplace_back(tlp);
    }
    return std::get<int64_t>(Sql(q, args).rows.at(0).at(0));
  }

  // Keys whose kept count differs from the rows' count, in one statement
  // (one snapshot).
  int64_t Differing() {
    // The key columns are the same text in both queries, so the rows that EXCEPT compares line up
    // column by column.
    const std::string key = "graph_node_org, type_name, archived, draft, tlp";
    // The sum folds PostgreSQL's rows of changes on the fly, and the cast keeps its type in line
    // with COUNT(*). Keys that sum to zero are dropped because a key without nodes has no group on
    // the other side and would look like a difference.
    const std::string kept = "SELECT " + key + ", CAST(SUM(n) AS BIGINT) FROM graph_node_counts GROUP BY " + key +
                             " HAVING SUM(n) <> 0";
    const std::string rows = "SELECT " + key +
                             ", COUNT(*) FROM graph_nodes WHERE graph_node_org IS NOT NULL AND type_name IS NOT NULL "
                             "AND archived IS NOT NULL AND draft IS NOT NULL AND tlp IS NOT NULL GROUP BY " +
                             key;
    // EXCEPT is taken both ways, since one direction misses keys found only on the other side. A
    // key kept as 3 with 2 rows adds one to both halves, so 2 in total, while a key missing on one
    // side adds 1; the callers rely on zero alone.
    return std::get<int64_t>(Sql("SELECT (SELECT COUNT(*) FROM (" + kept + " EXCEPT " + rows + ") AS a) + " +
                                 "(SELECT COUNT(*) FROM (" + rows + " EXCEPT " + kept + ") AS b)")
                                 .rows.at(0)
                                 .at(0));
  }

  // Keys with more than one row (PostgreSQL's rows of changes not folded).
  int64_t Unfolded() {
    // This looks at the number of rows and not at their sum, so a +1 and a -1 for one key count as
    // unfolded although they cancel out.
    return std::get<int64_t>(Sql("SELECT COUNT(*) FROM (SELECT 1 FROM graph_node_counts GROUP BY graph_node_org, "
                                 "type_name, archived, draft, tlp HAVING COUNT(*) > 1) AS k")
                                 .rows.at(0)
                                 .at(0));
  }

  void Fold() {
    // A false Error means success. A fatal failure here returns from Fold alone, so a caller that
    // must stop has to check HasFatalFailure itself.
    ASSERT_FALSE(FoldNodeCounts(ctx_, client_));
    EXPECT_EQ(Unfolded(), 0);
  }

  int64_t Listed(const Viewer& v, const NodeFilter& f, bool drafts) {
    // Whether drafts are listed travels in the context, not in the filter, so one filter serves
    // both cases.
    const Context ctx = drafts ? data::intercept::WithDrafts(ctx_) : ctx_;
    return Must(ListNodesSearch(ctx, client_, v, f)).total;
  }

  // Every total the plain list gives equals the rows' count, and comes from
  // the kept counts.
  void ExpectTotals(const std::string& after) {
    // The empty type means no type condition, and "nope" has no nodes, so a key without kept rows
    // must give 0 and not a missing answer. With the other loops this makes 5 * 2 * 2 * 3 = 60
    // combinations.
    for (const std::string type : {"", "hbi", "host", "cluster", "nope"}) {
      for (bool archived : {false, true}) {
        for (bool drafts : {false, true}) {
          for (const std::string tlp : {"", "white", "green"}) {
            SCOPED_TRACE(after + ": type '" + type + "' archived " + std::to_string(archived) + " drafts " +
                         std::to_string(drafts) + " tlp '" + tlp + "'");
            // The rows are counted in a statement of their own, apart from the two reads below, so
            // this helper needs the writers to have stopped. Differing is the check that works
            // beside them.
            const int64_t want = Counted(type, archived, drafts, tlp);
            NodeFilter f = Filter(type, archived);
            f.tlp = tlp;
            EXPECT_EQ(Listed({tenant_, {}, "red"}, f, drafts), want);
            // The list falls back to counting rows when the kept counts cannot be used, so a right
            // total alone would not show where it came from. An empty result here compares unequal
            // to the number and fails.
            EXPECT_EQ(KeptNodeCount(ctx_, client_, {tenant_, type, archived, drafts, tlp}), want);
          }
        }
      }
    }
  }

  Uuid tenant_, other_;
  std::vector<Uuid> ids_;  // hbi, hbi, host, cluster, cluster
};

TEST_P(NodeCounts, TotalsStayExactThroughEveryWrite) {
  // The steps build on each other: each one starts from the rows the earlier ones left, so moving
  // or removing one changes what the later ones touch. The first does nothing and checks the state
  // SetUp made.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"created", [] {}},
      {"batched creates",
       [&] {
         // One batch brings three keys and the first rows that are not white, so the TLP filters
         // get different answers. The amber row shows up only in the totals without a TLP.
         auto made = CreateNodesRaw(ctx_, client_, {{"hbi", "white", {}}, {"host", "green", {}}, {"hbi", "amber", {}}},
                                    Uuid(), tenant_);
         for (auto& r : made) ASSERT_TRUE(r.ok()) << r.error().Message();
       }},
      {"archive", [&] { Must(client_.GraphNode().UpdateOneID(ids_[0]).SetArchived(true).Save(ctx_)); }},
      {"archive many", [&] { Must(client_.GraphNode().Update().Where(gn::TypeName("host")).SetArchived(true).Save(ctx_)); }},
      {"folded", [&] { Fold(); }},
      {"unarchive", [&] { Must(client_.GraphNode().UpdateOneID(ids_[0]).SetArchived(false).Save(ctx_)); }},
      {"draft", [&] { Must(client_.GraphNode().UpdateOneID(ids_[1]).SetDraft(true).Save(ctx_)); }},
      {"draft published", [&] { Must(client_.GraphNode().UpdateOneID(ids_[1]).SetDraft(false).Save(ctx_)); }},
      {"type change", [&] { Must(client_.GraphNode().UpdateOneID(ids_[1]).SetTypeName("host").Save(ctx_)); }},
      {"moved to another tenant", [&] { Must(client_.GraphNode().UpdateOneID(ids_[2]).SetOrgID(other_).Save(ctx_)); }},
      {"tlp changed", [&] { Must(client_.GraphNode().UpdateOneID(ids_[1]).SetTLP("green").Save(ctx_)); }},
      {"other fields changed", [&] { Must(client_.GraphNode().UpdateOneID(ids_[0]).SetNote("x").Save(ctx_)); }},
      {"merge", [&] { Must(MergeClusters(ctx_, client_, Uuid(), tenant_, ids_[3], ids_[4])); }},
      {"unmerge", [&] { Must(UnmergeCluster(ctx_, client_, Uuid(), tenant_, ids_[3])); }},
      {"delete", [&] { ASSERT_FALSE(client_.GraphNode().DeleteOneID(ids_[0]).Exec(ctx_)); }},
      {"raw SQL",
       [&] {
         // Copies of a node as drafts, under new ids.
         const std::string draft = pg() ? "TRUE" : "1";
         // The column list comes from the generated columns, so a new column is copied without a
         // change here. The id becomes a placeholder, draft becomes a literal, and other columns
         // are copied from the source row.
         std::string cols, values;
         for (const auto& c : gn::Columns) {
           cols += (cols.empty() ? "" : ", ") + c;
           values += (values.empty() ? "" : ", ") + (c == "id" ? "?" : c == "draft" ? draft : c);
         }
         for (int i = 0; i < 2; ++i) {
           // The first argument fills the id in the SELECT and the second the WHERE. A fresh id
           // per turn keeps the two copies apart.
           Sql("INSERT INTO graph_nodes (" + cols + ") SELECT " + values + " FROM graph_nodes WHERE id = ?",
               {Uuid::New().String(), ids_[4].String()});
         }
         // One statement changes several rows at once, the two new drafts among them, so the
         // counts must follow each row and not each statement.
         Sql("UPDATE graph_nodes SET archived = ? WHERE type_name = ?", {true, std::string("cluster")});
         // The row this finds is ids_[2], the host an earlier step moved to the other tenant.
         Sql("DELETE FROM graph_nodes WHERE type_name = ? AND graph_node_org = ?",
             {std::string("host"), other_.String()});
       }},
      {"tenant deleted", [&] { ASSERT_FALSE(client_.Tenant().DeleteOneID(other_).Exec(ctx_)); }},
      {"folded again", [&] { Fold(); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    // An ASSERT inside a step leaves only its lambda, so the failure has to be picked up here
    // before totals are compared on a half-done write.
    if (HasFatalFailure()) return;
    ExpectTotals(name);
  }
}

// Writers of every kind at once (creates, deletes, archive and unarchive,
// type, TLP and draft changes, updates of a row another writer updates too),
// beside folds: every snapshot's kept counts are the rows' counts, and so is
// every total once the writes end, before and after a last fold.
TEST_P(NodeCounts, TotalsStayExactBesideConcurrentWritersAndFolds) {
  constexpr int kWriters = 4, kRounds = 48;
  // Set to the full number before a thread starts, so the folder and the snapshot loop cannot see
  // zero early and stop.
  std::atomic<int> writing{kWriters};
  std::atomic<int> failed{0};
  // Failures on the threads go into an atomic counter and are asserted after the joins.
  auto ok = [&](const auto& r) {
    if (!r.ok()) failed++;
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop goes on changing w. The rest is
    // captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      const std::vector<std::string> types = {"hbi", "host", "cluster"}, tlps = {"white", "green", "amber"};
      std::vector<Uuid> mine;
      for (int i = 0; i < kRounds; ++i) {
        // Both picks depend on the round and the writer, so writers 0, 1 and 2 work on different
        // types in the same round, while writer 3 repeats writer 0.
        const std::string type = types[(i + w) % 3], tlp = tlps[(i / 3 + w) % 3];
        const Uuid some = mine.empty() ? Uuid() : mine[static_cast<size_t>(i * 7 + w) % mine.size()];
        // A writer without nodes creates some first, so the nil id above is not used. Over 48
        // rounds a writer creates in rounds 0, 9, 18, 27, 36 and 45 and deletes in five, which
        // leaves 18 - 5 = 13 nodes.
        switch (mine.empty() ? 0 : i % 9) {
          case 0:
            for (auto& r : CreateNodesRaw(ctx_, client_, {{type, tlp, {}}, {"hbi", "white", {}}, {type, "green", {}}},
                                          Uuid(), tenant_)) {
              ok(r);
              if (r.ok()) mine.push_back(*r);
            }
            break;
          case 1: ok(client_.GraphNode().UpdateOneID(some).SetArchived(true).Save(ctx_)); break;
          case 2: ok(client_.GraphNode().UpdateOneID(some).SetArchived(false).Save(ctx_)); break;
          case 3: ok(client_.GraphNode().UpdateOneID(some).SetTypeName(type).Save(ctx_)); break;
          case 4: ok(client_.GraphNode().UpdateOneID(some).SetTLP(tlp).Save(ctx_)); break;
          // Nine is odd, so the parity flips each time a case comes round: this one runs in rounds
          // 5, 14 and 23 and sets false, true, false.
          case 5: ok(client_.GraphNode().UpdateOneID(some).SetDraft(i % 2 == 0).Save(ctx_)); break;
          // This cluster is shared by the writers, unlike the nodes in mine, so updates of one row
          // meet here.
          case 6: ok(client_.GraphNode().UpdateOneID(ids_[3]).SetArchived(i % 2 == 0).Save(ctx_)); break;
          case 7:
            // The two ids can be the same, as for writer 2 in round 7, where 51 % 3 = 0 picks the
            // front; the update then changes one row.
            ok(client_.GraphNode()
                   .Update()
                   .Where(gn::ID.In(std::vector<Uuid>{mine.front(), some}))
                   .SetArchived(i % 2 == 0)
                   .Save(ctx_));
            break;
          case 8:
            if (client_.GraphNode().DeleteOneID(some).Exec(ctx_)) failed++;
            // The id came from mine, so it is found. It must go, because a later update of a
            // deleted node would count as a failure.
            mine.erase(std::find(mine.begin(), mine.end(), some));
            break;
        }
      }
      writing--;
    });
  }
  std::thread folder([&] {
    while (writing > 0) {
      if (FoldNodeCounts(ctx_, client_)) failed++;
    }
  });
  int64_t checks = 0, differing = 0;
  // The body runs at least once, so there is a snapshot to judge even when the writers finish
  // first.
  do {
    differing += Differing();
    checks++;
  } while (writing > 0);
  for (auto& t : writers) t.join();
  folder.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(differing, 0) << "in " << checks << " snapshots";
  ExpectTotals("concurrent writes");
  Fold();
  ExpectTotals("concurrent writes folded");
}

TEST_P(NodeCounts, StartUpRebuildsCountsLeftWrong) {
  // Each kind of damage is repaired by the start-up before the next is done, so they do not add
  // up.
  std::vector<std::pair<std::string, std::string>> damage = {
      {"garbled", "UPDATE graph_node_counts SET n = n + 7"},
      {"rows lost", "DELETE FROM graph_node_counts"},
      {"table dropped", "DROP TABLE graph_node_counts"},
      {"trigger dropped",
       pg() ? "DROP TRIGGER graph_node_counts_ai ON graph_nodes" : "DROP TRIGGER graph_node_counts_ai"},
  };
  // PostgreSQL's rows of changes have no unique key: a copy of each doubles the counts.
  if (pg()) {
    // Placed after the lost rows and before the dropped table: it needs a table that is there and
    // filled again.
    damage.insert(damage.begin() + 2, {"rows doubled", "INSERT INTO graph_node_counts SELECT * FROM graph_node_counts"});
  }
  for (const auto& [name, sql] : damage) {
    Sql(sql);
    if (name == "trigger dropped" || name == "table dropped") {
      // Until the start-up puts it back, the list counts the rows.
      if (name == "trigger dropped") Node("hbi");
      EXPECT_FALSE(KeptNodeCount(ctx_, client_, {tenant_, "hbi", false, false}));
      EXPECT_EQ(Listed({tenant_, {}, "red"}, Filter("hbi"), false), Counted("hbi", false, false));
    }
    ASSERT_FALSE(client_.Schema().Create(ctx_)) << name;
    ExpectTotals(name);
  }
  if (!pg()) return;
  // A trigger switched off is not trusted either, and the start-up switches
  // it on again.
  Sql("ALTER TABLE graph_nodes DISABLE TRIGGER graph_node_counts_au");
  // The update trigger is off, so the kept counts miss this move from hbi to host. The list must
  // give 2 for hbi, where the stale count says 3.
  Must(client_.GraphNode().UpdateOneID(ids_[0]).SetTypeName("host").Save(ctx_));
  EXPECT_FALSE(KeptNodeCount(ctx_, client_, {tenant_, "hbi", false, false}));
  EXPECT_EQ(Listed({tenant_, {}, "red"}, Filter("hbi"), false), Counted("hbi", false, false));
  ASSERT_FALSE(client_.Schema().Create(ctx_));
  ExpectTotals("trigger switched on again");
}

// Filters the kept counts do not cover count the rows: shown with counts that
// are deliberately wrong.
TEST_P(NodeCounts, OtherFiltersCountTheRows) {
  // An answer taken from the kept counts would now be off by 100 or more, so the small numbers
  // expected below can only come from the rows.
  Sql("UPDATE graph_node_counts SET n = n + 100");
  // No node belongs to this consortium, so the answer stays 2. Its presence in the viewer is
  // enough to turn the kept counts away.
  const Uuid consortium = Uuid::New();
  struct Case {
    std::string name;
    Viewer v;
    NodeFilter f;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"viewer in a consortium", {tenant_, {consortium}, "red"}, Filter("hbi"), 2},
      {"search", {tenant_, {}, "red"}, Filter("hbi", false, "hb"), 2},
      {"search of nothing", {tenant_, {}, "red"}, Filter("", false, "zzz"), 0},
      {"ids", {tenant_, {}, "red"}, Filter("", false, "", {ids_[0], ids_[2]}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = Must(ListNodesSearch(ctx_, client_, c.v, c.f));
    EXPECT_EQ(page.total, c.want);
  }
}

NQ_DATA_BACKENDS(NodeCounts);

}  // namespace
}  // namespace nq::graph
