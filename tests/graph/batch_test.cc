// Batch writes of nodes and edges answer, row by row, what the one-row writes
// answer, write one audit row per stored row, and survive a row the database
// refuses; a STIX bundle read object by object imports what the whole
// document would, and is refused with the same texts.
#include "graph/batch.h"

#include "core/json.h"
#include "data/data_fixture.h"
#include "data/gen/audit_log.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/migrate/kept_state.h"
#include "graph/bundle_reader.h"
#include "graph/import.h"
#include "graph/import_job.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <sqlite3.h>

namespace nq::graph {
namespace {

using nlohmann::json;

class GraphBatch : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("t").Save(ctx_))->ID;
    other_ = Must(client_.Tenant().Create().SetName("o").Save(ctx_))->ID;
    actor_ = Must(client_.User().Create().SetEmail("a@x").SetUsername("a").SetFirstName("A").SetLastName("A")
                      .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(tenant_)
                      .Save(ctx_))->ID;
  }

  Uuid Node(const std::string& type, const Uuid& tenant) {
    return Must(client_.GraphNode().Create().SetTypeName(type).SetOrgID(tenant).Save(ctx_))->ID;
  }
  int64_t Audits(const char* resource) {
    return Must(client_.AuditLog().Query().Where(data::auditlog::ResourceType(resource)).Count(ctx_));
  }
  // The database refuses a node whose properties hold "refuse-me" (a
  // trigger; on PostgreSQL the refusal aborts the transaction).
  void RefuseMarkedNodes() {
    auto& drv = *client_.config().driver;
    if (pg()) {
      drv.Exec(ctx_, "CREATE FUNCTION nq_refuse() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
                     "IF NEW.properties::text LIKE '%refuse-me%' THEN RAISE EXCEPTION 'refused'; END IF; "
                     "RETURN NEW; END $f$", {}).value();
      drv.Exec(ctx_, "CREATE TRIGGER nq_refuse BEFORE INSERT ON graph_nodes FOR EACH ROW EXECUTE FUNCTION nq_refuse()",
               {}).value();
    } else {
      drv.Exec(ctx_, "CREATE TRIGGER nq_refuse BEFORE INSERT ON graph_nodes WHEN NEW.properties LIKE '%refuse-me%' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END", {}).value();
    }
  }
  // `write(w, part)` for each half of `in`, so that the hold `w` spans two
  // calls: the answers in the order of `in`.
  template <class Row, class Write>
  static auto InTwoCalls(HeldWrite& w, const std::vector<Row>& in, Write write) {
    decltype(write(w, in)) out;
    const size_t half = in.size() / 2;
    for (auto [b, e] : {std::pair<size_t, size_t>{0, half}, {half, in.size()}}) {
      auto part = write(w, std::vector<Row>(in.begin() + b, in.begin() + e));
      std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    return out;
  }
  template <class R>
  static std::string Text(const R& r) {
    return r.ok() ? std::string("ok") : r.error().Message();
  }

  Uuid tenant_, other_, actor_;
};
NQ_DATA_BACKENDS(GraphBatch);

TEST_P(GraphBatch, NodesAnswerWhatTheOneRowWriteAnswers) {
  auto node = [&](std::string type, std::string tlp, json props) {
    NewNode n;
    n.type_name = std::move(type);
    n.tlp = std::move(tlp);
    n.properties = std::move(props);
    n.actor = actor_;
    n.tenant = tenant_;
    return n;
  };
  const std::vector<NewNode> in = {
      node("hbi", "green", {{"value", "abc"}, {"hash_type", "md5"}}),
      node("no_such_type", "white", json::object()),
      node("hbi", "RED", json::object()),
      node("nbi", "", {{"value", "10.0.0.1"}, {"indicator_type", "ip"}}),
  };
  auto batch = CreateNodes(ctx_, client_, in);
  ASSERT_EQ(batch.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    auto one = CreateNode(ctx_, client_, in[i]);
    EXPECT_EQ(Text(batch[i]), Text(one));
    if (batch[i].ok()) {
      EXPECT_EQ((*batch[i])->TypeName, (*one)->TypeName);
      EXPECT_EQ((*batch[i])->TLP, (*one)->TLP);
      EXPECT_EQ((*batch[i])->Properties, (*one)->Properties);
    }
  }
  EXPECT_EQ((*batch[3])->TLP, "white");
  EXPECT_EQ(Audits("GraphNode"), 4);  // two from the batch, two from the one-row writes

  const std::vector<RawNode> raw = {{"anything_goes", "amber", {{"k", "v"}}}, {"x", "Green", json::object()}};
  auto ids = CreateNodesRaw(ctx_, client_, raw, actor_, tenant_);
  ASSERT_TRUE(ids[0].ok());
  EXPECT_EQ(Text(ids[1]), Text(CreateNodeRaw(ctx_, client_, "x", "Green", json::object(), actor_, tenant_)));
  auto stored = Must(client_.GraphNode().Get(ctx_, *ids[0]));
  EXPECT_EQ(stored->TypeName, "anything_goes");
  EXPECT_EQ(stored->Properties, (json{{"k", "v"}}));
}

TEST_P(GraphBatch, EdgesAnswerWhatTheOneRowWriteAnswersAndSurviveARefusedRow) {
  const Uuid a = Node("hbi", tenant_), b = Node("nbi", tenant_), foreign = Node("hbi", other_);
  auto edge = [&](Uuid from, Uuid to, std::string type, std::string confidence = "") {
    NewEdge e;
    e.actor = actor_;
    e.tenant = tenant_;
    e.from = from;
    e.to = to;
    e.type_name = std::move(type);
    e.confidence = std::move(confidence);
    return e;
  };
  const std::vector<NewEdge> in = {
      edge(a, b, "leads_to"),
      edge(foreign, b, "leads_to"),
      edge(a, Uuid::New(), "leads_to"),
      edge(a, b, "no_such_edge"),
      edge(a, b, "leads_to", "certain"),
      edge(a, b, "leads_to", "high"),
  };
  auto batch = CreateEdges(ctx_, client_, in);
  ASSERT_EQ(batch.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(batch[i]), Text(CreateEdge(ctx_, client_, in[i])));
  }
  EXPECT_EQ(Audits("GraphEdge"), 4);

  // A row the database refuses (no such end node) fails alone.
  auto raw = CreateEdgesRaw(ctx_, client_, {{a, b, "x", ""}, {a, Uuid::New(), "y", ""}, {b, a, "z", ""}}, actor_, tenant_);
  EXPECT_TRUE(raw[0].ok());
  ASSERT_FALSE(raw[1].ok());
  EXPECT_EQ(raw[1].error().Message().rfind("creating graph edge: ", 0), 0u) << raw[1].error().Message();
  EXPECT_TRUE(raw[2].ok());
  EXPECT_EQ(Audits("GraphEdge"), 6);
  EXPECT_EQ(Must(client_.GraphEdge().Query().Count(ctx_)), 6);
}

// A call of more rows than one statement holds: every row in its place, a
// refused row in a later statement still costs only its own error.
TEST_P(GraphBatch, CallsLongerThanOneStatementKeepEveryRowInPlace) {
  const size_t n = 2 * kWriteBatch + 3;
  std::vector<RawNode> nodes;
  for (size_t i = 0; i < n; ++i) {
    nodes.push_back({"hbi", i == kWriteBatch + 1 ? "RED" : "white", {{"value", std::to_string(i)}}});
  }
  auto ids = CreateNodesRaw(ctx_, client_, nodes, actor_, tenant_);
  ASSERT_EQ(ids.size(), n);
  for (size_t i : {size_t{0}, kWriteBatch, kWriteBatch + 2, n - 1}) {
    ASSERT_TRUE(ids[i].ok()) << i;
    EXPECT_EQ(Must(client_.GraphNode().Get(ctx_, *ids[i]))->Properties, (json{{"value", std::to_string(i)}})) << i;
  }
  EXPECT_FALSE(ids[kWriteBatch + 1].ok());
  EXPECT_EQ(Audits("GraphNode"), int64_t(n - 1));

  std::vector<RawEdge> edges;
  for (size_t i = 0; i < n; ++i) {
    const Uuid to = i == kWriteBatch + 2 ? Uuid::New() : *ids[i == kWriteBatch + 1 ? 0 : i];
    edges.push_back({*ids[0], to, "e" + std::to_string(i), ""});
  }
  auto made = CreateEdgesRaw(ctx_, client_, edges, actor_, tenant_);
  ASSERT_EQ(made.size(), n);
  EXPECT_FALSE(made[kWriteBatch + 2].ok());
  for (size_t i : {size_t{0}, kWriteBatch + 1, kWriteBatch + 3, n - 1}) {
    ASSERT_TRUE(made[i].ok()) << i;
    EXPECT_EQ(Must(client_.GraphEdge().Get(ctx_, *made[i]))->TypeName, "e" + std::to_string(i)) << i;
  }
  EXPECT_EQ(Audits("GraphEdge"), int64_t(n - 1));
}

// A transaction held across calls answers, row by row, what the calls with a
// transaction each answer: a row the database refuses (a trigger here) and a
// row with a bad level cost only their own errors, on both backends (on
// PostgreSQL the refusal aborts the transaction unless its savepoint is
// rolled back to). Nothing is written until the commit, nor without it.
TEST_P(GraphBatch, HeldTransactionAnswersWhatATransactionPerCallAnswers) {
  RefuseMarkedNodes();
  const size_t n = 2 * kWriteBatch + 3, refused = kWriteBatch + 1, bad_tlp = 3;
  std::vector<RawNode> rows;
  for (size_t i = 0; i < n; ++i) {
    rows.push_back({"hbi", i == bad_tlp ? "RED" : "white", {{"value", i == refused ? "refuse-me" : std::to_string(i)}}});
  }
  std::vector<Result<Uuid>> ids;
  {
    HeldWrite w(ctx_, client_);
    for (auto [b, e] : {std::pair<size_t, size_t>{0, kWriteBatch}, {kWriteBatch, n}}) {
      auto part = CreateNodesRaw(w, std::vector<RawNode>(rows.begin() + b, rows.begin() + e), actor_, tenant_);
      std::move(part.begin(), part.end(), std::back_inserter(ids));
    }
    ASSERT_FALSE(w.Commit());
  }
  ASSERT_EQ(ids.size(), n);
  for (size_t i : {bad_tlp, refused}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(ids[i]), Text(CreateNodeRaw(ctx_, client_, "hbi", rows[i].tlp, rows[i].properties, actor_, tenant_)));
  }
  for (size_t i : {size_t{0}, kWriteBatch, refused + 1, n - 1}) {
    ASSERT_TRUE(ids[i].ok()) << i;
    EXPECT_EQ(Must(client_.GraphNode().Get(ctx_, *ids[i]))->Properties, (json{{"value", std::to_string(i)}})) << i;
  }
  EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), int64_t(n - 2));
  EXPECT_EQ(Audits("GraphNode"), int64_t(n - 2));

  {
    HeldWrite w(ctx_, client_);
    auto rolled_back = CreateNodesRaw(w, {{"hbi", "white", json::object()}}, actor_, tenant_);
    ASSERT_TRUE(rolled_back[0].ok());
  }
  EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), int64_t(n - 2));
}

// A window written in the order of its ids answers, in the order of its
// rows, what CreateNodesRaw answers: each stored node carries its own row's
// properties and has one audit row, and the window is committed when the
// call returns. A cancelled import writes nothing of it, each row answering
// the cancellation.
TEST_P(GraphBatch, IdOrderWindowAnswersEveryRowInItsPlace) {
  RefuseMarkedNodes();
  const size_t n = 3 * kWriteBatch + 3, refused = kWriteBatch + 1, bad_tlp = 3, mixed = 5;
  std::vector<RawNode> rows;
  for (size_t i = 0; i < n; ++i) {
    RawNode row;
    row.type_name = "hbi";
    row.tlp = i == bad_tlp ? "RED" : "white";
    row.properties = {{"value", i == refused ? "refuse-me" : std::to_string(i)}};
    if (i == mixed) {
      // Values of every kind come back as they went in from the packed window.
      row.properties["n"] = {1, -2, 2.5, 1e300, true, nullptr, "\xc3\xa4\xe2\x82\xac"};
      row.properties["o"] = {{"z", json::object()}, {"a", json::array()}};
    }
    rows.push_back(std::move(row));
  }
  std::vector<Result<Uuid>> ids;
  auto pack = [](const std::vector<RawNode>& in) {
    std::vector<PackedNode> out;
    for (const RawNode& r : in) out.push_back(PackedNode::Of(r.type_name, r.tlp, r.properties));
    return out;
  };
  {
    HeldWrite w(ctx_, client_);
    BatchPacer pacer;
    ids = CreateNodesRawInIdOrder(w, pacer, pack(rows), actor_, tenant_);
  }
  ASSERT_EQ(ids.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    if (i == bad_tlp || i == refused) {
      EXPECT_EQ(Text(ids[i]),
                Text(CreateNodeRaw(ctx_, client_, "hbi", rows[i].tlp, rows[i].properties, actor_, tenant_)));
      continue;
    }
    ASSERT_TRUE(ids[i].ok()) << ids[i].error().Message();
    EXPECT_EQ(Must(client_.GraphNode().Get(ctx_, *ids[i]))->Properties, rows[i].properties);
  }
  EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), int64_t(n - 2));
  EXPECT_EQ(Audits("GraphNode"), int64_t(n - 2));
  EXPECT_EQ(Must(client_.AuditLog().Query().Where(data::auditlog::ResourceID(*ids[n - 1])).Count(ctx_)), 1);

  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  HeldWrite w(cancelled, client_);
  BatchPacer pacer;
  auto none = CreateNodesRawInIdOrder(w, pacer, pack({rows[0], rows[1], rows[2]}), actor_, tenant_);
  for (const auto& r : none) EXPECT_EQ(Text(r), Context::Canceled().Message());
  EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), int64_t(n - 2));
}

// Rows given their ids keep them, also when their group is refused and its
// rows are written one by one (an import that resumes finds its rows by
// these ids); the commit hooks hear the rows each commit holds.
TEST_P(GraphBatch, GivenIdsSurviveTheOneByOneWrites) {
  RefuseMarkedNodes();
  const size_t n = kWriteBatch + 2, refused = 1;
  std::vector<PackedNode> rows;
  std::vector<Uuid> given;
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(PackedNode::Of("hbi", "white", {{"value", i == refused ? "refuse-me" : std::to_string(i)}}));
    given.push_back(Uuid::New());
  }
  size_t advanced = 0, commits = 0;
  {
    HeldWrite w(ctx_, client_);
    w.SetCommitHooks([&](const data::Client&, size_t k) { return advanced += k, Error(); }, [&] { ++commits; });
    BatchPacer pacer;
    auto ids = CreateNodesRawInIdOrder(w, pacer, std::move(rows), actor_, tenant_, {}, &given);
    for (size_t i = 0; i < n; ++i) {
      if (i == refused) {
        EXPECT_FALSE(ids[i].ok());
      } else {
        ASSERT_TRUE(ids[i].ok()) << ids[i].error().Message();
        EXPECT_EQ(*ids[i], given[i]);
      }
    }
  }
  EXPECT_EQ(advanced, n - 1);
  EXPECT_GE(commits, 1u);
  EXPECT_EQ(Must(client_.GraphNode().Query().Where(data::graphnode::ID.In(given)).Count(ctx_)), int64_t(n - 1));

  // Edges: a row whose id is taken fails the call, and the others are written
  // one by one with their ids and TLP levels.
  const Uuid a = given[0], b = given[2], taken = Uuid::New();
  ASSERT_TRUE(CreateEdgesRaw(ctx_, client_, {{a, b, "x", "", taken}}, actor_, tenant_)[0].ok());
  size_t in_tx = 0;
  std::vector<RawEdge> edges = {{a, b, "x", "red", Uuid::New()}, {b, a, "y", "", taken}, {b, a, "z", "amber", Uuid::New()}};
  auto made = CreateEdgesRaw(ctx_, client_, edges, actor_, tenant_,
                             [&](const data::Client&, size_t k) { return in_tx += k, Error(); });
  EXPECT_EQ(in_tx, 0u);  // the call's transaction did not commit
  for (size_t i : {0u, 2u}) {
    ASSERT_TRUE(made[i].ok()) << made[i].error().Message();
    EXPECT_EQ(*made[i], edges[i].id);
    EXPECT_EQ(Must(client_.GraphEdge().Get(ctx_, edges[i].id))->TLP, edges[i].tlp);
  }
  EXPECT_FALSE(made[1].ok());
  EXPECT_EQ(Must(client_.GraphEdge().Query().Count(ctx_)), 3);
}

// Validated nodes in a held transaction answer what CreateNodes with a
// transaction per call answers, case by case: rows refused by their checks or
// by the database (a trigger; on PostgreSQL it aborts the transaction unless
// its savepoint is rolled back to) cost only their own errors, rows of other
// tenants go in groups of their own, and a call longer than one statement
// keeps every row in place. Follow-ups wait for the commit; nothing survives
// a hold that is not committed.
TEST_P(GraphBatch, HeldValidatedNodesAnswerWhatACallPerTransactionAnswers) {
  RefuseMarkedNodes();
  FollowupQueue queue;
  auto node = [&](std::string type, std::string tlp, std::string value, const Uuid& tenant) {
    NewNode n;
    n.type_name = std::move(type);
    n.tlp = std::move(tlp);
    n.properties = {{"value", std::move(value)}, {"hash_type", "md5"}};
    n.actor = actor_;
    n.tenant = tenant;
    n.followups = &queue;
    return n;
  };
  auto many = [&](size_t n, size_t refused) {
    std::vector<NewNode> in;
    for (size_t i = 0; i < n; ++i) {
      in.push_back(node("hbi", "white", i == refused ? "refuse-me" : std::to_string(i), tenant_));
    }
    return in;
  };
  struct Case {
    const char* name;
    std::vector<NewNode> in;
  };
  const std::vector<Case> cases = {
      {"refused by its checks",
       {node("hbi", "green", "a", tenant_), node("no_such_type", "white", "b", tenant_),
        node("hbi", "RED", "c", tenant_), node("hbi", "", "d", tenant_)}},
      {"refused by the database", {node("hbi", "white", "e", tenant_), node("hbi", "white", "refuse-me", tenant_),
                                   node("hbi", "amber", "f", tenant_)}},
      {"two tenants", {node("hbi", "white", "g", tenant_), node("hbi", "white", "h", other_),
                       node("hbi", "white", "refuse-me", other_), node("hbi", "white", "i", tenant_)}},
      {"longer than one statement, refused in the second", many(kWriteBatch + 7, kWriteBatch + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Must(client_.GraphNode().Query().Count(ctx_));
    std::vector<Result<std::shared_ptr<data::GraphNode>>> held;
    {
      HeldWrite w(ctx_, client_);
      held = InTwoCalls(w, c.in, [](HeldWrite& hw, const std::vector<NewNode>& part) { return CreateNodes(hw, part); });
      EXPECT_EQ(queue.Pending(), 0u);
      ASSERT_FALSE(w.Commit());
    }
    const int64_t written = Must(client_.GraphNode().Query().Count(ctx_)) - before;
    EXPECT_EQ(queue.Pending(), size_t(written));
    queue.Drain(ctx_);
    auto per_call = CreateNodes(ctx_, client_, c.in);
    queue.Drain(ctx_);
    ASSERT_EQ(held.size(), c.in.size());
    int64_t ok = 0;
    for (size_t i = 0; i < c.in.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Text(held[i]), Text(per_call[i]));
      if (!held[i].ok() || !per_call[i].ok()) continue;
      ++ok;
      auto stored = Must(client_.GraphNode().Get(ctx_, (*held[i])->ID));
      EXPECT_EQ(stored->TLP, (*per_call[i])->TLP);
      EXPECT_EQ(stored->Properties, (*per_call[i])->Properties);
      EXPECT_EQ(stored->FkGraphNodeOrg(), c.in[i].tenant);
    }
    EXPECT_EQ(written, ok);
  }

  const int64_t before = Must(client_.GraphNode().Query().Count(ctx_));
  const int64_t audits = Audits("GraphNode");
  {
    HeldWrite w(ctx_, client_);
    auto rolled_back = CreateNodes(w, {node("hbi", "white", "j", tenant_), node("hbi", "white", "k", other_)});
    ASSERT_TRUE(rolled_back[1].ok());
  }
  EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), before);
  EXPECT_EQ(Audits("GraphNode"), audits);
  EXPECT_EQ(queue.Pending(), 0u);
}

// Edges written in a held transaction answer, row by row, what a transaction
// per call answers, and keep the degrees a fresh count gives; a hold that
// never commits leaves no edge, audit row or degree.
TEST_P(GraphBatch, HeldEdgesAnswerWhatACallPerTransactionAnswers) {
  auto& drv = *client_.config().driver;
  if (pg()) {
    drv.Exec(ctx_, "CREATE FUNCTION nq_refuse_edge() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
                   "IF NEW.properties::text LIKE '%refuse-me%' THEN RAISE EXCEPTION 'refused'; END IF; "
                   "RETURN NEW; END $f$", {}).value();
    drv.Exec(ctx_, "CREATE TRIGGER nq_refuse_edge BEFORE INSERT ON graph_edges FOR EACH ROW EXECUTE FUNCTION "
                   "nq_refuse_edge()", {}).value();
  } else {
    drv.Exec(ctx_, "CREATE TRIGGER nq_refuse_edge BEFORE INSERT ON graph_edges WHEN NEW.properties LIKE "
                   "'%refuse-me%' BEGIN SELECT RAISE(ABORT, 'refused'); END", {}).value();
  }
  const Uuid a = Node("hbi", tenant_), b = Node("nbi", tenant_), foreign = Node("hbi", other_),
             c = Node("hbi", other_);
  auto edge = [&](Uuid from, Uuid to, const Uuid& tenant, std::string type = "leads_to", std::string mark = "") {
    NewEdge e;
    e.actor = actor_;
    e.tenant = tenant;
    e.from = from;
    e.to = to;
    e.type_name = std::move(type);
    if (!mark.empty()) e.properties = {{"mark", std::move(mark)}};
    return e;
  };
  std::vector<NewEdge> many;
  for (size_t i = 0; i < kWriteBatch + 7; ++i) many.push_back(edge(a, b, tenant_, "leads_to", i == kWriteBatch + 2 ? "refuse-me" : ""));
  struct Case {
    const char* name;
    std::vector<NewEdge> in;
  };
  const std::vector<Case> cases = {
      {"refused by its checks",
       {edge(a, b, tenant_), edge(foreign, b, tenant_), edge(a, Uuid::New(), tenant_), edge(a, b, tenant_, "nope")}},
      {"refused by the database", {edge(a, b, tenant_), edge(a, a, tenant_, "leads_to", "refuse-me"), edge(b, a, tenant_)}},
      {"two tenants", {edge(a, b, tenant_), edge(foreign, c, other_), edge(c, foreign, other_, "leads_to", "refuse-me"),
                       edge(b, b, tenant_)}},
      {"longer than one statement, refused in the second", many},
  };
  auto degrees = [&] {
    if (pg()) return std::string();
    std::string out;
    for (const auto& r : Must(drv.Query(ctx_, "SELECT node, graph_edge_org, archived, draft, tlp, out_n, in_n FROM "
                                                    "graph_node_degrees WHERE out_n <> 0 OR in_n <> 0 ORDER BY 1, 2, 3, 4, 5",
                                        {})).rows) {
      for (const auto& cell : r) out += data::driver::CellText(cell) + ",";
      out += ";";
    }
    return out;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t before = Must(client_.GraphEdge().Query().Count(ctx_));
    std::vector<Result<std::shared_ptr<data::GraphEdge>>> held;
    {
      HeldWrite w(ctx_, client_);
      held = InTwoCalls(w, k.in, [](HeldWrite& hw, const std::vector<NewEdge>& part) { return CreateEdges(hw, part); });
      ASSERT_FALSE(w.Commit());
    }
    const int64_t written = Must(client_.GraphEdge().Query().Count(ctx_)) - before;
    auto per_call = CreateEdges(ctx_, client_, k.in);
    ASSERT_EQ(held.size(), k.in.size());
    int64_t ok = 0;
    for (size_t i = 0; i < k.in.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Text(held[i]), Text(per_call[i]));
      if (!held[i].ok()) continue;
      ++ok;
      auto stored = Must(client_.GraphEdge().Get(ctx_, (*held[i])->ID));
      EXPECT_EQ(stored->FkGraphEdgeOrg(), k.in[i].tenant);
    }
    EXPECT_EQ(written, ok);
  }
  EXPECT_EQ(Audits("GraphEdge"), Must(client_.GraphEdge().Query().Count(ctx_)));
  const std::string kept = degrees();
  if (!pg()) {
    for (const auto& k : data::migrate::KeptTables()) {
      for (const auto& q : k.recount) drv.Exec(ctx_, q, {}).value();
    }
    EXPECT_EQ(degrees(), kept);
  }

  const int64_t edges = Must(client_.GraphEdge().Query().Count(ctx_));
  const int64_t audits = Audits("GraphEdge");
  {
    HeldWrite w(ctx_, client_);
    auto rolled_back = CreateEdges(w, {edge(a, b, tenant_), edge(c, foreign, other_)});
    ASSERT_TRUE(rolled_back[1].ok());
  }
  EXPECT_EQ(Must(client_.GraphEdge().Query().Count(ctx_)), edges);
  EXPECT_EQ(Audits("GraphEdge"), audits);
  EXPECT_EQ(degrees(), kept);
}

// The JSON bulk import hands out each item's answer in item order once its
// transaction has committed, a refused item's in its place among them, and
// sets a node's label after the commit.
TEST_P(GraphBatch, BulkImportAnswersItemsInOrderOnceCommitted) {
  const std::vector<BulkNodeInput> nodes = {
      {"hbi", "white", {{"value", "a"}, {"hash_type", "md5"}}, {}, {}, ""},
      {"", "white", json::object(), {}, {}, ""},
      {"hbi", "RED", {{"value", "c"}, {"hash_type", "md5"}}, {}, {}, ""},
      {"hbi", "green", {{"value", "b"}, {"hash_type", "md5"}}, {}, {}, "malicious"},
  };
  const ImportTarget to{actor_, tenant_, nullptr};
  BulkResult r = BulkImport(ctx_, client_, nodes, {}, to);
  ASSERT_EQ(r.node_ids.size(), 2u);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0], "node[1]: type_name is required");
  EXPECT_EQ(r.errors[1].rfind("node[2]: invalid tlp level", 0), 0u) << r.errors[1];
  EXPECT_EQ(Must(client_.GraphNode().Get(ctx_, r.node_ids[1]))->SemanticLabel, "malicious");
}

// While a long CSV import holds its transaction, a write from another
// connection, outside a transaction and in one, gets through within about a
// batch, not after the import's hold runs out (HeldWrite::kMaxHold). The
// bound is generous; it fails when the import does not give way.
// The import may hold its transaction for a day, and its first window of
// rows takes many seconds to write, so the only thing that lets the other
// writes through at once is the import seeing them wait and committing in the
// middle of that window; without it they would wait for the window's end.
TEST(GraphHeldWrite, OtherWritersGetThroughDuringALongImport) {
  data::testing::EnsureSealingKey();
  std::string dir = (std::filesystem::temp_directory_path() / "nq-held.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = std::string(dir) + "/db.sqlite";
  const Context ctx = Context::Background();
  {
    data::Client db = data::Client::Open("sqlite3", path).value();
    ASSERT_FALSE(db.Schema().Create(ctx));
    const Uuid tenant = Must(db.Tenant().Create().SetName("t").Save(ctx))->ID;
    // Each node costs about a tenth of a millisecond more, so that a window
    // takes a while to write, as a window into a large database does.
    ASSERT_TRUE(db.config().driver->Exec(ctx, "CREATE TRIGGER nq_slow AFTER INSERT ON graph_nodes BEGIN "
                                              "SELECT length(randomblob(100000)); END", {}).ok());

    std::atomic<bool> done = false;
    auto [import_ctx, stop_import] = WithCancel(ctx);
    std::thread import([&, &import_ctx = import_ctx] {
      BulkResult out;
      CsvNodeWriter w(import_ctx, db, ImportTarget{Uuid(), tenant}, out, std::chrono::hours(24));
      for (int i = 0; i < 400000 && !done; ++i) {
        BulkNodeInput node;
        node.type_name = "hbi";
        node.tlp = "white";
        node.properties = {{"value", std::to_string(i)}};
        w.Add(CsvNodeRow{i + 2, std::move(node)});
      }
      w.Flush();
      done = true;
    });
    // Until the import holds the database's write lock: a connection of our
    // own that does not wait is refused it.
    sqlite3* probe = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &probe), SQLITE_OK);
    auto import_writing = [&] {
      const int rc = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) (void)sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
      return rc == SQLITE_BUSY;
    };
    while (!import_writing() && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sqlite3_close(probe);
    ASSERT_FALSE(done) << "the import ended before it was seen writing";

    struct Case {
      const char* name;
      std::function<Error()> write;
    };
    const Case cases[] = {
        {"statement", [&] { return db.Tenant().Create().SetName("a").Save(ctx).error(); }},
        {"transaction", [&] {
           return data::WithTx(db, ctx, [&](data::Tx& tx) {
             return tx.GetClient().Tenant().Create().SetName("b").Save(ctx).error();
           });
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(c.write());
    }
    // What the import had committed when they came: less than its first
    // window (nothing at all when they came before its first batch was in).
    const int64_t committed = Must(db.GraphNode().Query().Count(ctx));
    EXPECT_LT(committed, static_cast<int64_t>(kIdOrderWindow)) << "the writes waited for the window's end";
    done = true;
    stop_import();  // the rest of its window is rolled back
    import.join();
    (void)db.Close();
  }
  std::filesystem::remove_all(dir);
}

// On SQLite, write transactions run on one connection whose page cache is
// kept between them; a commit on any other connection makes that cache stale,
// and its next transaction throws the whole cache away and reads it in again.
// Bulk imports recorded as jobs, fresh and resumed, commit nothing beside
// that connection (its data_version stays put); a write outside a
// transaction shows that the check sees one that does.
TEST(GraphImportJobWrites, CommitOnlyOnTheWriteConnection) {
  data::testing::EnsureSealingKey();
  std::string dir = (std::filesystem::temp_directory_path() / "nq-jobwrites.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const Context ctx = Context::Background();
  {
    data::Client db = data::Client::Open("sqlite3", std::string(dir) + "/db.sqlite").value();
    ASSERT_FALSE(db.Schema().Create(ctx));
    const Uuid tenant = Must(db.Tenant().Create().SetName("t").Save(ctx))->ID;
    auto writer_version = [&] {
      int64_t v = -1;
      EXPECT_FALSE(data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
        auto rs = tx.config().driver->Query(ctx, "PRAGMA data_version", {});
        if (!rs.ok()) return rs.error();
        v = std::get<int64_t>(rs->rows.at(0).at(0));
        return Error();
      }));
      return v;
    };
    std::vector<BulkNodeInput> nodes(3);
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].type_name = "hbi";
      nodes[i].properties = {{"value", "h" + std::to_string(i)}, {"hash_type", "sha256"}};
    }
    auto import = [&](const std::string& kind, const std::vector<BulkNodeInput>& n,
                      const std::vector<BulkEdgeInput>& e) {
      auto job = ImportJob::Open(ctx, db, tenant, Uuid(), kind, UploadDigest(kind), 0).value();
      BulkResult r = BulkImport(ctx, db, n, e, ImportTarget{Uuid(), tenant, nullptr, job.get()});
      EXPECT_TRUE(r.errors.empty()) << r.errors.front();
      EXPECT_FALSE(job->Complete(ctx, db));
      return r;
    };

    const int64_t before = writer_version();
    BulkResult made = import("bulk", nodes, {});
    ASSERT_EQ(made.node_ids.size(), nodes.size());
    std::vector<BulkEdgeInput> edges(2);
    for (size_t i = 0; i < edges.size(); ++i) {
      edges[i].type_name = "leads_to";
      edges[i].from_node_id = made.node_ids[i].String();
      edges[i].to_node_id = made.node_ids[i + 1].String();
    }
    EXPECT_EQ(import("edges", {}, edges).edge_ids.size(), edges.size());
    EXPECT_EQ(import("bulk", nodes, {}).node_ids, made.node_ids);  // resumed: nothing new
    EXPECT_EQ(Must(db.GraphNode().Query().Count(ctx)), static_cast<int64_t>(nodes.size()));
    EXPECT_EQ(writer_version(), before);

    ASSERT_TRUE(db.Tenant().Create().SetName("elsewhere").Save(ctx).ok());
    EXPECT_NE(writer_version(), before);
    (void)db.Close();
  }
  std::filesystem::remove_all(dir);
}

// The CSV writer holds at most a window of rows: none is written before
// the window is full, and all of it is written and committed once it is.
TEST_P(GraphBatch, CsvWriterHoldsAtMostOneWindowOfRows) {
  BulkResult out;
  CsvNodeWriter w(ctx_, client_, ImportTarget{actor_, tenant_, nullptr}, out);
  for (size_t i = 0; i < kIdOrderWindow; ++i) {
    if (i == kIdOrderWindow - 1) {
      EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), 0);
      EXPECT_TRUE(out.node_ids.empty());
    }
    BulkNodeInput node;
    node.type_name = "hbi";
    node.tlp = "white";
    node.properties = {{"value", std::to_string(i)}};
    w.Add(CsvNodeRow{int(i) + 2, std::move(node)});
  }
  EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), int64_t(kIdOrderWindow));
  ASSERT_EQ(out.node_ids.size(), kIdOrderWindow);
  EXPECT_EQ(Must(client_.GraphNode().Get(ctx_, out.node_ids[7]))->Properties, (json{{"value", "7"}}));
  w.Flush();
  EXPECT_EQ(out.node_ids.size(), kIdOrderWindow);
  EXPECT_TRUE(out.errors.empty());
}

// A CSV row of a type that is neither a base type nor declared by the
// tenant's active schema version is written as any other and noted as a
// warning, in row order, apart from the errors.
TEST_P(GraphBatch, CsvRowOfAnUndeclaredTypeIsWrittenAndWarnedOf) {
  auto schema = Must(client_.GraphSchema().Create().SetTenantID(tenant_).Save(ctx_));
  auto version = Must(client_.GraphSchemaVersion().Create().SetVersion("1.0").SetSchemaStatus("active")
                          .SetGraphSchemaID(schema->ID)
                          .SetTypeDefinitions(json{{"nodes", json::array({{{"name", "widget"}}})}})
                          .Save(ctx_));
  Must(schema->Update().SetActiveVersionID(version->ID).Save(ctx_));
  std::vector<CsvNodeRow> rows;
  auto row = [&](int n, const std::string& type, const std::string& tlp) {
    BulkNodeInput node;
    node.type_name = type;
    node.tlp = tlp;
    node.properties = {{"value", std::to_string(n)}};
    rows.push_back(CsvNodeRow{n, std::move(node)});
  };
  row(2, "hbi", "white");
  row(3, "malware", "white");
  row(4, "widget", "Green");
  row(5, "widget", "green");
  row(6, "HBI", "white");
  row(7, "tool", "Green");
  UndeclaredTypeRows undeclared;
  BulkResult out = BulkImportCSVNodes(ctx_, client_, rows, ImportTarget{actor_, tenant_, nullptr}, &undeclared);
  EXPECT_EQ(out.node_ids.size(), 4u);
  EXPECT_EQ(out.errors, (std::vector<std::string>{
                            R"(row[4]: invalid tlp level "Green": must be one of [white green amber red])",
                            R"(row[7]: invalid tlp level "Green": must be one of [white green amber red])",
                        }));
  EXPECT_EQ(undeclared.rows, 3);
  EXPECT_EQ(undeclared.warnings, (std::vector<std::string>{
                                     R"(row[3]: node type "malware" is not declared by the active schema)",
                                     R"(row[6]: node type "HBI" is not declared by the active schema)",
                                     R"(row[7]: node type "tool" is not declared by the active schema)",
                                 }));
  std::vector<std::string> written;
  for (const auto& n : Must(client_.GraphNode().Query().All(ctx_))) written.push_back(n->TypeName);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"HBI", "hbi", "malware", "widget"}));

  // Without an active version only the base types are declared.
  Must(schema->Update().ClearActiveVersion().Save(ctx_));
  out = BulkImportCSVNodes(ctx_, client_, {rows[3]}, ImportTarget{actor_, tenant_, nullptr}, &undeclared);
  EXPECT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.node_ids.size(), 1u);
  EXPECT_EQ(undeclared.rows, 1);
  EXPECT_EQ(undeclared.warnings,
            std::vector<std::string>{R"(row[5]: node type "widget" is not declared by the active schema)"});
}

// The data rows a CSV file holds, however the file is cut into pieces.
TEST(CsvRowCounter, CountsRecordsOutsideQuotesWithoutTheHeader) {
  struct Case {
    std::string file;
    int64_t rows;
  } cases[] = {
      {"", 0},
      {"type,value\n", 0},
      {"type,value", 0},
      {"type,value\nhbi,a\nhbi,b", 2},
      {"type,value\r\nhbi,a\r\n\r\n\nhbi,b\r\n", 2},
      {"type,value\nhbi,\"two\nlines, \"\"quoted\"\"\"\nhbi,c\n", 2},
      {"type,value\nhbi, \"x\ny\"\n", 1},
      {"type,value\nhbi,a\"b\nhbi,c\n", 2},
  };
  for (const auto& c : cases) {
    for (size_t cut : {size_t{1}, size_t{3}, c.file.size() + 1}) {
      CsvRowCounter n;
      for (size_t at = 0; at < c.file.size(); at += cut) n.Feed(std::string_view(c.file).substr(at, cut));
      EXPECT_EQ(n.Rows(), c.rows) << c.file << " in pieces of " << cut;
    }
  }
}

TEST_P(GraphBatch, BundleReadObjectByObjectImportsWhatTheWholeDocumentMaps) {
  json objects = json::array();
  for (int i = 0; i < 1200; ++i) {  // more than two write batches
    objects.push_back({{"type", "indicator"},
                       {"id", "indicator--" + std::to_string(i)},
                       {"pattern", "[ipv4-addr:value = '10.0.0." + std::to_string(i % 250) + "']"},
                       {"external_references", {{{"source_name", "x"}, {"tags", {1, 2.5, nullptr, true}}}}}});
  }
  objects.push_back(nullptr);
  objects.push_back({{"type", "relationship"}, {"id", "relationship--1"}, {"relationship_type", "related-to"},
                     {"source_ref", "indicator--0"}, {"target_ref", "indicator--1"}});
  objects.push_back({{"type", "relationship"}, {"id", "relationship--2"}, {"relationship_type", "related-to"},
                     {"source_ref", "indicator--0"}, {"target_ref", "malware--gone"}});
  // A repeated key counts once, the last time, as in a parsed document.
  const std::string text = R"({"objects":[{"type":"campaign","id":"campaign--dropped"}],"type":"bundle","objects":)" +
                           objects.dump() + "}";
  auto got = ImportSTIXBundle(ctx_, client_, text, ImportTarget{actor_, tenant_, nullptr});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const BulkResult& r = got->done.result;
  EXPECT_EQ(r.node_ids.size(), 1200u);
  EXPECT_EQ(r.edge_ids.size(), 1u);
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          "relationship[1]: source or target not found in bundle (source=indicator--0, "
                          "target=malware--gone)"}));

  std::vector<json> whole(objects.begin(), objects.end());
  const STIXMapping mapped = MapSTIXObjects(ctx_, client_, whole, tenant_);
  auto first = Must(client_.GraphNode().Get(ctx_, got->done.node_of_stix_id.at("indicator--7")));
  EXPECT_EQ(first->TypeName, mapped.nodes[7].type_name);
  EXPECT_EQ(first->Properties, mapped.nodes[7].properties);
  EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), 1200);
}

TEST_P(GraphBatch, BundleRefusalsKeepTheirTextsAndWriteNothing) {
  const ImportTarget to{actor_, tenant_, nullptr};
  auto parse_text = [](const std::string& t) {
    try {
      (void)ParseJsonLimited(t);
    } catch (const json::exception& e) {
      return std::string("invalid STIX JSON: ") + e.what();
    }
    return std::string("parsed");
  };
  const std::string deep = R"({"type":"bundle","objects":[)" + std::string(200, '[') + std::string(200, ']') + "]}";
  const std::string cut = R"({"type":"bundle","objects":[{"type":"campaign","id":"c"},)";
  const struct {
    std::string text, want;
  } cases[] = {
      {"", parse_text("")},
      {cut, parse_text(cut)},
      {deep, parse_text(deep)},
      {R"({"type":"bundle"} x)", parse_text(R"({"type":"bundle"} x)")},
      {"[]", "invalid STIX JSON: a bundle must be a JSON object"},
      {R"({"type":1,"objects":5})", "invalid STIX JSON: type must be a string"},
      {R"({"type":"bundle","objects":{}})", "invalid STIX JSON: objects must be a list"},
      {R"({"type":"bundle","objects":[{"type":"campaign","id":"c"},3]})",
       "invalid STIX JSON: objects must be JSON objects"},
      {R"({"type":"Bundle","objects":[{"type":"campaign","id":"c"}]})", "expected STIX bundle (type='bundle')"},
      {R"({"objects":[],"type":null})", "expected STIX bundle (type='bundle')"},
      {R"({"type":"bundle","type":"x"})", "expected STIX bundle (type='bundle')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto got = ImportSTIXBundle(ctx_, client_, c.text, to);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), 0);

  auto empty = ImportSTIXBundle(ctx_, client_, R"({"type":"x","objects":[3],"type":"bundle","objects":null})", to);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(empty->done.result.node_ids.empty());
  EXPECT_TRUE(empty->done.result.errors.empty());
}

}  // namespace
}  // namespace nq::graph
