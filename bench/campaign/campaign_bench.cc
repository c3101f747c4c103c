// The campaign dashboard and insight compose through the services, beside the
// same work written by hand over sqlite3 and libpq on the same database: the
// roll-up of 50 campaigns of 200 insights with 5 nodes each (the service's
// four statements against four grouped statements by hand), and composing
// an insight with 500 nodes (create, bulk import, one link and audit row per
// node) against the same rows inserted by hand in one transaction.
#include "campaign/campaign.h"
#include "data/client.h"
#include "data/gen/campaign.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/import.h"
#include "insight/insight.h"
#include "support/gbench.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nq {
namespace {

using benchsql::Ctx;
using benchsql::Must;
using benchsql::PgRaw;
using benchsql::Raw;
using benchsql::SqliteRaw;

// Seeds one database per backend through the data client, then times two jobs on it, each done by
// the services and by hand-written SQL. Every benchmark gets its Fixture from Seeded, with its
// first argument choosing SQLite or Postgres. The service versions go through the fixture's data
// client, the by-hand versions through its raw connection. The by-hand statements are prepared
// before the timed loop, so a pass pays for binding, stepping and resetting, not for parsing. Both
// versions of a job report the same rate counter, which makes their results comparable.
constexpr int kCampaigns = 50, kInsightsEach = 200, kNodesEach = 5, kComposeNodes = 500;

// What the benchmarks share for one backend: db is the data layer's client, raw a separate
// connection to the same database, and pg picks the SQL dialect and time format wherever the two
// differ. All seeded rows belong to the one tenant.
struct Fixture {
  data::Client db;
  std::unique_ptr<Raw> raw;
  bool pg = false;
  Uuid tenant, user;
};

// Fills the database with one transaction per campaign and opens the raw connection last, when
// everything is committed and visible to it. In total this makes 50 campaigns, 10,000 insights and
// 50,000 nodes.
std::unique_ptr<Fixture> Seed(bool pg) {
  auto made_fixture = std::make_unique<Fixture>();
  Fixture* x = made_fixture.get();
  x->pg = pg;
  auto opened = benchsql::OpenBenchDatabase(x->pg, "campaign_bench");
  x->db = opened.db;
  const data::Client& db = x->db;
  x->tenant = Must(db.Tenant().Create().SetName("Acme").Save(Ctx()), "tenant")->ID;
  x->user = Must(db.User().Create().SetEmail("a@acme.example").SetUsername("ana").SetFirstName("A").SetLastName("B")
                     .SetPassword("x").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(x->tenant)
                     .Save(Ctx()),
                 "user")->ID;
  static const char* kLevels[4] = {"white", "green", "amber", "red"};
  const Time now = Time::Now();
  for (int c = 0; c < kCampaigns; ++c) {
    auto tx = Must(db.BeginTx(Ctx()), "tx");
    data::Client t = tx->GetClient();
    auto campaign = Must(t.Campaign().Create().SetName("c" + std::to_string(c)).SetDescription("").SetObjective("")
                             .SetImpact("high").SetTLP("white").SetTargeted(false).SetActive(true)
                             .SetTenantID(x->tenant).Save(Ctx()),
                         "campaign");
    std::vector<data::CreateBuilder<data::GraphNode>> nodes;
    std::vector<data::CreateBuilder<data::Insight>> insights;
    std::vector<Uuid> node_ids, insight_ids;
    for (int i = 0; i < kInsightsEach; ++i) {
      // Ids are made here instead of being read back from the bulk insert, so the links below can
      // be built from node_ids and insight_ids alone.
      const Uuid id = Uuid::New();
      insight_ids.push_back(id);
      // Levels cycle through four values, giving 50 insights of each per campaign. Ages cycle
      // through 0 to 13 days, so those 12 and 13 days old fall outside the 12-day histogram and
      // the date filter has rows to reject.
      insights.push_back(t.Insight().Create().SetID(id).SetTitle("i").SetReport("r").SetTLP(kLevels[i % 4])
                             .SetCreatedAt(now.Add(-int64_t{i % 14} * 86400 * 1000000000LL)).SetTenantID(x->tenant));
      for (int n = 0; n < kNodesEach; ++n) {
        const Uuid nid = Uuid::New();
        node_ids.push_back(nid);
        nodes.push_back(t.GraphNode().Create().SetID(nid).SetTypeName(n == 0 ? "cluster" : "hbi").SetOrgID(x->tenant));
      }
    }
    Must(t.GraphNode().CreateBulk(std::move(nodes)).Exec(Ctx()), "nodes");
    Must(t.Insight().CreateBulk(std::move(insights)).Exec(Ctx()), "insights");
    for (int i = 0; i < kInsightsEach; ++i) {
      // Nodes were appended insight by insight, so insight i owns the slice from i * 5 up to, not
      // including, (i + 1) * 5; insight 3 gets nodes 15 to 19. Changing the order of the loops
      // above would break this.
      std::vector<Uuid> mine(node_ids.begin() + i * kNodesEach, node_ids.begin() + (i + 1) * kNodesEach);
      Must(t.Insight().UpdateOneID(insight_ids[static_cast<size_t>(i)]).AddNodeIDs(mine).Exec(Ctx()), "links");
    }
    Must(t.Campaign().UpdateOneID(campaign->ID).AddInsightIDs(insight_ids).Exec(Ctx()), "campaign links");
    Must(tx->Commit(), "commit");
  }
  if (x->pg) {
    x->raw = std::make_unique<PgRaw>(opened.dsn);
  } else {
    x->raw = std::make_unique<SqliteRaw>(opened.dsn);
  }
  return made_fixture;
}

Fixture& Seeded(int backend) { return benchsql::OnFirstUse<Fixture>(backend, Seed); }

// ---- the dashboard ----

void BM_DashboardService(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  int64_t counted = 0;
  for (auto _ : state) {
    auto rows = Must(campaign::Dashboard(Ctx(), f.db, "red", 50, f.tenant), "dashboard");
    // Summing the counts gives the rate its unit: 50 campaigns of 200 insights add 10,000 per
    // pass, the same figure the by-hand version adds up.
    for (const auto& r : rows) counted += r.insights_count;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["insights"] = benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kIsRate);
}

// One campaign's row of the dashboard, filled by four statements in turn. The insights total is
// the sum of the mix counts and needs no query of its own; buckets holds one count per day, oldest
// first, with today in the last.
struct HandRollup {
  std::string id, name, impact, updated_at;
  int64_t insights = 0, clusters = 0, orgs = 0;
  std::map<std::string, int64_t> mix;
  std::array<int64_t, 12> buckets{};
};

void BM_DashboardByHand(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  // The later statements pick their campaigns with this subselect, which must keep the filter,
  // order and limit of heads: their rows are placed through the index built from heads. The limit
  // equals kCampaigns, so every seeded campaign is included.
  const std::string campaigns =
      "SELECT id FROM campaigns WHERE campaign_tenant = $1 AND archived = false ORDER BY updated_at DESC LIMIT 50";
  // Ends inside the WHERE clause, so a statement can append a further AND, as days does, or go
  // straight on to GROUP BY.
  const std::string counted = "JOIN insights i ON i.id = ci.insight_id WHERE ci.campaign_id IN (" + campaigns +
                              ") AND i.archived = false AND i.tlp IN ('white', 'green', 'amber', 'red')";
  // On SQLite the time is text whose first ten characters are the date. Postgres has a real
  // timestamp, converted to UTC first so that the session's time zone can't move an insight to
  // another day.
  const std::string day = f.pg ? "to_char(i.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD')" : "substr(i.created_at, 1, 10)";
  auto heads = f.raw->Prepare(
      "SELECT id, name, impact, updated_at FROM campaigns WHERE campaign_tenant = $1 AND archived = false "
      "ORDER BY updated_at DESC LIMIT 50");
  auto mix = f.raw->Prepare("SELECT ci.campaign_id, i.tlp, count(*) FROM campaign_insights ci " + counted +
                            " GROUP BY ci.campaign_id, i.tlp");
  auto days = f.raw->Prepare("SELECT ci.campaign_id, " + day + ", count(*) FROM campaign_insights ci " + counted +
                             " AND i.created_at >= $2 GROUP BY ci.campaign_id, " + day);
  // Joining the nodes repeats an insight once per node, hence the DISTINCT in both counts. The
  // CASE yields NULL for other node types, which count skips. The draft test sits in the ON clause
  // because in the WHERE it would drop insights without a matching node, and their organisations
  // with them.
  auto distinct_counts = f.raw->Prepare(
      "SELECT ci.campaign_id, count(DISTINCT i.insight_tenant), count(DISTINCT CASE WHEN n.type_name = 'cluster' "
      "THEN n.id END) FROM campaign_insights ci JOIN insights i ON i.id = ci.insight_id LEFT JOIN insight_nodes x ON "
      "x.insight_id = i.id LEFT JOIN graph_nodes n ON n.id = x.graph_node_id AND n.draft = false WHERE "
      "ci.campaign_id IN (" + campaigns + ") AND i.archived = false AND i.tlp IN ('white', 'green', 'amber', 'red') "
      "GROUP BY ci.campaign_id");
  int64_t total = 0;
  for (auto _ : state) {
    // Midnight UTC eleven days back, so that today makes the twelfth day. On 20 March this is 9
    // March, which is bucket 0, and 20 March is bucket 11.
    const Time first = campaign::TruncateToDay(Time::Now().UTC().Add(-11 * 86400 * 1000000000LL));
    // SQLite compares created_at as text, so the bound has to be in the sortable form; Postgres
    // parses RFC 3339.
    const std::string first_text = f.pg ? first.RFC3339() : first.SortableUTC();
    std::vector<HandRollup> out;
    std::map<std::string, size_t> at;
    heads->Text(1, f.tenant.String());
    while (heads->Step()) {
      // Remembers the position the row is about to take in out, so the three following statements
      // can find it by id in whatever order their groups arrive.
      at[heads->Col(0)] = out.size();
      HandRollup r;
      r.id = heads->Col(0);
      r.name = heads->Col(1);
      r.impact = heads->Col(2);
      r.updated_at = heads->Col(3);
      out.push_back(std::move(r));
    }
    heads->Reset();
    mix->Text(1, f.tenant.String());
    while (mix->Step()) {
      HandRollup& r = out[at[mix->Col(0)]];
      r.mix[mix->Col(1)] = mix->Int(2);
      // Each campaign has one row per level, so with the seeded data four rows of 50 add up to
      // 200.
      r.insights += mix->Int(2);
    }
    mix->Reset();
    days->Text(1, f.tenant.String()).Text(2, first_text);
    while (days->Step()) {
      auto parsed = Time::ParseFlexible(days->Col(1));
      if (!parsed.ok()) continue;
      // Whole days since the first one: a row for 12 March with first at 9 March gives 3. The
      // range check keeps a created_at in the future from indexing past the twelve buckets.
      const int64_t b = parsed->Sub(first) / (86400 * 1000000000LL);
      if (b >= 0 && b < 12) out[at[days->Col(0)]].buckets[static_cast<size_t>(b)] += days->Int(2);
    }
    days->Reset();
    distinct_counts->Text(1, f.tenant.String());
    while (distinct_counts->Step()) {
      HandRollup& r = out[at[distinct_counts->Col(0)]];
      r.orgs = distinct_counts->Int(1);
      r.clusters = distinct_counts->Int(2);
    }
    distinct_counts->Reset();
    for (const auto& r : out) total += r.insights;
    benchmark::DoNotOptimize(out);
  }
  state.counters["insights"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// ---- compose with 500 nodes ----

std::atomic<int> next_value{0};

// Makes the input of one compose pass. The counter is shared by both compose benchmarks and never
// reset, so no pass repeats a value that an earlier one has stored.
std::vector<graph::BulkNodeInput> ComposeNodes() {
  std::vector<graph::BulkNodeInput> out;
  for (int i = 0; i < kComposeNodes; ++i) {
    char v[40];
    // Zero-padded to 32 hex digits, the length of an MD5 digest; 26 becomes thirty zeros followed
    // by 1a. With the terminator that is 33 of the 40 bytes.
    std::snprintf(v, sizeof v, "%032x", next_value++);
    graph::BulkNodeInput n;
    n.type_name = "hbi";
    n.properties = {{"value", v}, {"hash_type", "md5"}};
    out.push_back(std::move(n));
  }
  return out;
}

void BM_ComposeService(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Building the 500 inputs is not part of composing, so the clock stands still meanwhile. The
    // by-hand version does the same.
    state.PauseTiming();
    const auto nodes = ComposeNodes();
    state.ResumeTiming();
    insight::CreateInput in{f.tenant, f.user, {}};
    in.t.title = "composed";
    in.t.report = "r";
    auto made = Must(insight::Create(Ctx(), f.db, in), "create");
    const graph::BulkResult r = graph::BulkImport(Ctx(), f.db, nodes, {}, graph::ImportTarget{f.user, f.tenant});
    // Links the ids the import returned. The callback throws on an error, and the size check below
    // catches a short result, so a pass that did less work can't pass for a fast one.
    auto linked = insight::LinkNodes(Ctx(), f.db, f.tenant, f.user, made->ID, r.node_ids, [](const Uuid&, const Error& e) {
      throw std::runtime_error(e.Message());
    });
    if (linked.size() != static_cast<size_t>(kComposeNodes)) throw std::runtime_error("not every node was linked");
  }
  state.counters["nodes"] = benchmark::Counter(static_cast<double>(state.iterations() * kComposeNodes),
                                               benchmark::Counter::kIsRate);
}

// Writes a pass's rows in a single transaction: the insight and its audit row, then five
// statements per node (node, audit, link, touch, audit). For 500 nodes that is 2,502 statements
// and one commit.
void BM_ComposeByHand(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  // The literal for false differs between the dialects, so it is spliced into the text of the
  // statements.
  const std::string no = f.pg ? "false" : "0";
  auto insight = f.raw->Prepare(
      "INSERT INTO insights (id, created_at, updated_at, tlp, archived, title, query, report, form, impact, "
      "insight_status, published_version, insight_tenant, insight_creator) VALUES ($1, $2, $2, 'white', " + no +
      ", 'composed', '', 'r', 'short', 'unknown', 'draft', 0, $3, $4)");
  auto node = f.raw->Prepare(
      "INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, properties, draft, "
      "source_system, graph_node_org, graph_node_created_by) VALUES ($1, $2, $2, 'white', " + no +
      ", 'hbi', $3, " + no + ", 'bulk_import', $4, $5)");
  auto link = f.raw->Prepare("INSERT INTO insight_nodes (insight_id, graph_node_id) VALUES ($1, $2) ON CONFLICT DO NOTHING");
  auto audit = f.raw->Prepare(
      "INSERT INTO audit_logs (id, created_at, updated_at, tlp, archived, action, resource_type, resource_id, payload, "
      "ledger_tx_id, audit_log_tenant, audit_log_actor) VALUES ($1, $2, $2, 'white', " + no +
      ", $3, $4, $5, '{}', 0, $6, $7)");
  auto touch = f.raw->Prepare("UPDATE insights SET updated_at = $2 WHERE id = $1");
  // These statements return no rows, so one step runs them to the end; the reset makes them ready
  // for the next binding.
  auto step = [](benchsql::Stmt& s) {
    s.Step();
    s.Reset();
  };
  for (auto _ : state) {
    state.PauseTiming();
    const auto nodes = ComposeNodes();
    state.ResumeTiming();
    // Taken once per pass, so all rows of a compose carry the same time, in the text form the
    // backend expects.
    const std::string now = f.pg ? Time::Now().UTC().RFC3339() : Time::Now().UTC().SortableUTC();
    const std::string tenant = f.tenant.String(), user = f.user.String();
    f.raw->Exec("BEGIN");
    const std::string id = Uuid::New().String();
    insight->Text(1, id).Text(2, now).Text(3, tenant).Text(4, user);
    step(*insight);
    audit->Text(1, Uuid::New().String()).Text(2, now).Text(3, "create").Text(4, "insight").Text(5, id).Text(6, tenant)
        .Text(7, user);
    step(*audit);
    for (const auto& n : nodes) {
      const std::string nid = Uuid::New().String();
      node->Text(1, nid).Text(2, now).Text(3, n.properties.dump()).Text(4, tenant).Text(5, user);
      step(*node);
      audit->Text(1, Uuid::New().String()).Text(2, now).Text(3, "create").Text(4, "graph_node").Text(5, nid)
          .Text(6, tenant).Text(7, user);
      step(*audit);
      link->Text(1, id).Text(2, nid);
      step(*link);
      touch->Text(1, id).Text(2, now);
      step(*touch);
      audit->Text(1, Uuid::New().String()).Text(2, now).Text(3, "link_node").Text(4, "insight").Text(5, id)
          .Text(6, tenant).Text(7, user);
      step(*audit);
    }
    f.raw->Exec("COMMIT");
  }
  state.counters["nodes"] = benchmark::Counter(static_cast<double>(state.iterations() * kComposeNodes),
                                               benchmark::Counter::kIsRate);
}

// Benchmarks run in the order of registration by default, so the dashboard is timed before the
// compose pair adds its rows.
BENCHMARK(BM_DashboardService)->Apply(benchsql::Backends);
BENCHMARK(BM_DashboardByHand)->Apply(benchsql::Backends);
BENCHMARK(BM_ComposeService)->Apply(benchsql::Backends);
BENCHMARK(BM_ComposeByHand)->Apply(benchsql::Backends);

}  // namespace
}  // namespace nq

// The name is the one Seed passes to OpenBenchDatabase; a change to one belongs in both.
int main(int argc, char** argv) { return nq::benchsql::RunBenchmarksThenDrop(argc, argv, "campaign_bench"); }
