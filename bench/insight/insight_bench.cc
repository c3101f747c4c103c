// Insight reads and the bell's fan-out through the service, beside the same
// statements written by hand (prepared once, bound, stepped) over sqlite3 on
// the same database file (WAL, as served): the first page of 50 and the
// facets over 100,000 insights of a tenant plus 20,000 that another tenant
// shared into its consortium; the node-insight lookup of 200 nodes (two
// statements whatever the count); and the fan-out of one event to a tenant of
// 5,000 users of whom 500 opted in, against the same user read and 500
// inserts by hand.
#include "data/client.h"
#include "data/gen/insight.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "insight/insight.h"
#include "insight/notify.h"
#include "support/gbench.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace nq {
namespace {

using benchsql::Ctx;
using benchsql::Must;
using benchsql::PgRaw;
using benchsql::Raw;
using benchsql::SqliteRaw;

// One seeded database with two ways in: db is the client the service calls take, raw the handle
// the hand-written statements are prepared on. The benchmarks of a backend share it, so rows that
// one of them writes are still there for the next.
struct Fixture {
  data::Client db;
  std::unique_ptr<Raw> raw;
  bool pg = false;
  Uuid tenant, other, consortium, fan_tenant, creator;
  std::vector<Uuid> nodes;  // 200, each forming a cluster
  Uuid insight;              // the event's insight of the fan-out
};

// The seeded database of a backend (0 SQLite, 1 PostgreSQL), made on first use.
std::unique_ptr<Fixture> Seed(bool pg) {
  auto made_fixture = std::make_unique<Fixture>();
  Fixture* x = made_fixture.get();
  x->pg = pg;
  auto made_db = benchsql::OpenBenchDatabase(x->pg, "insight_bench");
  x->db = made_db.db;
  const std::string& dsn = made_db.dsn;
  const data::Client& db = x->db;
  auto t = Must(db.Tenant().Create().SetName("Acme").Save(Ctx()), "tenant");
  auto o = Must(db.Tenant().Create().SetName("Other").Save(Ctx()), "other");
  auto ft = Must(db.Tenant().Create().SetName("Crowd").Save(Ctx()), "fan tenant");
  x->tenant = t->ID;
  x->other = o->ID;
  x->fan_tenant = ft->ID;
  auto k = Must(db.Consortium().Create().SetName("Ring").SetSlug("ring").SetDescription("").Save(Ctx()), "consortium");
  x->consortium = k->ID;
  for (const Uuid& member : {x->tenant, x->other}) {
    Must(db.ConsortiumMembership()
             .Create()
             .SetConsortiumID(k->ID)
             .SetTenantID(member)
             .SetJoinedAt(Time::Now())
             .SetRevokedAt(Time())
             .Save(Ctx()),
         "membership");
  }
  // Returns a builder that is not saved yet, so it serves both the single creator and the bulk
  // batches. The tenant id in email and username keeps u0 of one tenant apart from u0 of another.
  auto user = [&](const Uuid& tenant, int i, const std::string& prefs) {
    auto c = db.User()
                 .Create()
                 .SetEmail("u" + std::to_string(i) + "@" + tenant.String() + ".example")
                 .SetUsername("u" + std::to_string(i) + "-" + tenant.String())
                 .SetFirstName("F")
                 .SetLastName("L")
                 .SetPassword("x")
                 .SetEnabled(true)
                 .SetSessionExpire(Time::Now())
                 .SetTenantID(tenant);
    if (!prefs.empty()) c.SetPreferences(prefs);
    return c;
  };
  x->creator = Must(user(x->tenant, 0, "").Save(Ctx()), "creator")->ID;
  {
    // One transaction holds all ten batches, so the 5,000 users are committed once and not batch
    // by batch.
    auto tx = Must(db.BeginTx(Ctx()), "tx");
    data::Client c = tx->GetClient();
    std::vector<data::CreateBuilder<data::User>> users;
    for (int i = 0; i < 5000; ++i) {
      // Every tenth user opts in: i = 0, 10, ... 4990 makes 500. The value is a JSON boolean
      // because the hand-written fan-out accepts no other type.
      users.push_back(user(x->fan_tenant, i, i % 10 == 0 ? R"({"notify_insight_activity":true})"
                                                         : R"({"notify_insight_activity":false})"));
      // A batch is sent only when it reaches 500, which fits because 5000 / 500 = 10 leaves no
      // remainder. The user count has to stay a multiple of 500, or the last users are not
      // inserted.
      if (users.size() == 500) {
        Must(c.User().CreateBulk(std::move(users)).Exec(Ctx()), "users");
        users.clear();
      }
    }
    Must(tx->Commit(), "commit users");
  }
  // Nodes of the tenant, each forming its own cluster.
  for (int i = 0; i < 200; ++i) {
    // Each pass adds a node, its cluster and the edge between them, 400 graph nodes in the end.
    // The direction matters: the hand-written lookup expects the node in the outbound column and
    // the cluster in the inbound one.
    auto n = Must(db.GraphNode().Create().SetTypeName("hbi").SetOrgID(x->tenant).Save(Ctx()), "node");
    auto cl = Must(db.GraphNode().Create().SetTypeName("cluster").SetOrgID(x->tenant).Save(Ctx()), "cluster");
    Must(db.GraphEdge().Create().SetTypeName("forms").SetOrgID(x->tenant).SetFromNodeID(n->ID).SetToNodeID(cl->ID)
             .Save(Ctx()),
         "edge");
    x->nodes.push_back(n->ID);
  }

  if (x->pg) {
    x->raw = std::make_unique<PgRaw>(dsn);
  } else {
    x->raw = std::make_unique<SqliteRaw>(dsn);
  }
  // 100,000 insights of the tenant and 20,000 of the other one shared into
  // the consortium, in the four levels and both forms.
  const std::string id_of = x->pg ? "format('00000000-0000-4000-8000-%%s', lpad((i + %d)::text, 12, '0'))::uuid"
                                  : "printf('00000000-0000-4000-8000-%%012d', i + %d)";
  auto seed = [&](const Uuid& tenant, const std::string& consortium, int n, int base) {
    char id[160];
    // id_of is itself a format string: %d takes the base, and %% shrinks to the single % the SQL
    // function needs. With base 100000 SQLite gets printf('00000000-0000-4000-8000-%012d', i +
    // 100000), so i = 1 yields an id ending in 000000100001.
    std::snprintf(id, sizeof id, id_of.c_str(), base);
    const std::string rows = x->pg ? "generate_series(1, " + std::to_string(n) + ") i"
                                   : "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                         std::to_string(n) + ") SELECT i FROM n)";
    // Only 60 distinct times occur, so some 1,667 of 100,000 rows share each second. Sorting by
    // time alone would leave their order open, which is why the page query also sorts by id.
    const std::string created = x->pg ? "timestamptz '2026-01-01T00:00:00Z' + (i % 60) * interval '1 second'"
                                      : "printf('2026-01-01T00:00:%02dZ', i % 60)";
    // Level and form follow from i alone: i % 4 spreads the four levels evenly and i % 3 makes a
    // third of the rows long. A reader cleared to amber sees 75,000 of the tenant's insights and
    // 15,000 shared ones.
    x->raw->Exec("INSERT INTO insights (id, created_at, updated_at, tlp, archived, title, query, report, summary, "
                 "form, impact, insight_status, published_version, insight_tenant, insight_creator, "
                 "insight_consortium) SELECT " + std::string(id) + ", " + created + ", " + created +
                 ", CASE i % 4 WHEN 0 THEN 'white' WHEN 1 THEN 'green' WHEN 2 THEN 'amber' ELSE 'red' END, false, "
                 "'Insight ' || i, '', 'report of insight ' || i, 'summary', CASE i % 3 WHEN 0 THEN 'long' ELSE "
                 "'short' END, 'unknown', 'draft', 0, '" + tenant.String() + "', '" + x->creator.String() + "', " +
                 consortium + " FROM " + rows);
  };
  // The consortium is pasted into the SQL as it stands, so it brings its own quotes here, while
  // the bare word NULL below must have none.
  const std::string shared_into = "'" + x->consortium.String() + "'";
  seed(x->tenant, "NULL", 100000, 0);
  // The base continues where the first set ended: ids 1 to 100000, then 100001 to 120000, so the
  // two sets cannot collide.
  seed(x->other, shared_into, 20000, 100000);
  // Each node and its cluster linked to three insights.
  const std::string pick = x->pg ? "format('00000000-0000-4000-8000-%s', lpad((1 + floor(random() * 120000))::int::text, "
                                   "12, '0'))::uuid"
                                 : "printf('00000000-0000-4000-8000-%012d', 1 + (abs(random()) % 120000))";
  // Makes up to 1,200 links, three draws for each of the 400 graph nodes; a draw that repeats a
  // link is dropped by ON CONFLICT DO NOTHING. SQLite needs the WHERE true, since without it the
  // parser could take ON for a join condition.
  x->raw->Exec("INSERT INTO insight_nodes (insight_id, graph_node_id) SELECT " + pick +
               ", id FROM graph_nodes, (SELECT 1 AS k UNION ALL SELECT 2 UNION ALL SELECT 3) AS three WHERE true "
               "ON CONFLICT DO NOTHING");
  // Refreshes the planner's statistics after the bulk load, so both sides are planned for the real
  // table sizes.
  x->raw->Exec("ANALYZE");
  // The id that seeding gave to i = 1 with base 0; that row is titled 'Insight 1', the text the
  // fan-out sends.
  x->insight = Uuid::MustParse("00000000-0000-4000-8000-000000000001");
  return made_fixture;
}

// The benchmarks call this before their timed loop, so seeding does not count towards a result.
Fixture& Seeded(int backend) { return benchsql::OnFirstUse<Fixture>(backend, Seed); }

// Reads as the first tenant, cleared up to amber. kVisible and the node lookup's statement spell
// out the same rule in SQL, so a change here has to be made there too.
insight::Reader ReaderOf(const Fixture& f) {
  return insight::Reader{f.tenant, {f.consortium}, insight::AllowedTLPs("amber")};
}

// Numbers n placeholders from a start: from = 2 and n = 3 give "$2,$3,$4". With n = 0 the result
// is empty, which would leave an IN list with nothing in it.
std::string Placeholders(int from, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ",$" : "$") + std::to_string(from + static_cast<int>(i));
  return out;
}

// ---- the first page of 50 ----

void BM_ListService(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  const auto r = ReaderOf(f);
  for (auto _ : state) {
    auto page = Must(insight::List(Ctx(), f.db, r, 50, 0, nullptr), "list");
    benchmark::DoNotOptimize(page);
  }
}

// $1 is the reader's tenant and $2 the consortium; a statement that embeds this text has to bind
// both. The OR stands in brackets so that further conditions can be added with AND.
const char* kVisible =
    "(insight_tenant = $1 OR insight_consortium IN ($2)) AND tlp IN ('white','green','amber') AND archived = false";

void BM_ListByHand(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  // One page takes five statements: the total, the rows, and the users, tenants and consortia the
  // rows refer to. Preparing them stays outside the timed loop.
  auto count = f.raw->Prepare(std::string("SELECT count(*) FROM insights WHERE ") + kVisible);
  auto page = f.raw->Prepare(std::string("SELECT id, created_at, updated_at, tlp, title, query, report, summary, form, "
                                         "impact, insight_status, insight_tenant, insight_creator, insight_consortium "
                                         "FROM insights WHERE ") + kVisible +
                             " ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0");
  auto users = f.raw->Prepare("SELECT id, email, username, first_name, last_name FROM users WHERE id IN ($1)");
  auto tenants = f.raw->Prepare("SELECT id, name, slug, attribution_policy FROM tenants WHERE id IN ($1, $2)");
  auto consortia = f.raw->Prepare("SELECT id, name, slug FROM consortia WHERE id IN ($1)");
  for (auto _ : state) {
    count->Text(1, f.tenant.String()).Text(2, f.consortium.String());
    // A count gives exactly one row, so one step is enough; the value is read before the reset
    // ends the result.
    count->Step();
    benchmark::DoNotOptimize(count->Int(0));
    count->Reset();
    page->Text(1, f.tenant.String()).Text(2, f.consortium.String());
    std::vector<std::string> rows;
    while (page->Step()) rows.push_back(page->Col(0) + page->Col(4) + page->Col(6));
    page->Reset();
    users->Text(1, f.creator.String());
    while (users->Step()) benchmark::DoNotOptimize(users->Col(1));
    users->Reset();
    tenants->Text(1, f.tenant.String()).Text(2, f.other.String());
    while (tenants->Step()) benchmark::DoNotOptimize(tenants->Col(1));
    tenants->Reset();
    consortia->Text(1, f.consortium.String());
    while (consortia->Step()) benchmark::DoNotOptimize(consortia->Col(1));
    consortia->Reset();
    benchmark::DoNotOptimize(rows);
  }
}

// ---- facets ----

void BM_FacetsService(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  const auto r = ReaderOf(f);
  for (auto _ : state) {
    auto facets = Must(insight::ComputeFacets(Ctx(), f.db, r, insight::Filter{}), "facets");
    benchmark::DoNotOptimize(facets);
  }
}

void BM_FacetsByHand(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  const std::string where = std::string(" FROM insights WHERE ") + kVisible;
  auto by_tlp = f.raw->Prepare("SELECT tlp, count(*)" + where + " GROUP BY tlp");
  auto by_form = f.raw->Prepare("SELECT form, count(*)" + where + " GROUP BY form");
  // $1 occurs twice in this statement, and the one bound value fills both places. On the seeded
  // data mine counts 75,000, shared 15,000 and total 90,000.
  auto mine = f.raw->Prepare("SELECT count(*)" + where + " AND insight_tenant = $1");
  auto shared = f.raw->Prepare("SELECT count(*)" + where + " AND insight_tenant IS NOT NULL AND NOT (insight_tenant = $1)");
  auto total = f.raw->Prepare("SELECT count(*)" + where);
  for (auto _ : state) {
    std::map<std::string, int64_t> tlp, form;
    for (auto* s : {by_tlp.get(), by_form.get()}) {
      s->Text(1, f.tenant.String()).Text(2, f.consortium.String());
      auto& into = s == by_tlp.get() ? tlp : form;
      while (s->Step()) into[s->Col(0)] = s->Int(1);
      s->Reset();
    }
    for (auto* s : {mine.get(), shared.get(), total.get()}) {
      s->Text(1, f.tenant.String()).Text(2, f.consortium.String());
      s->Step();
      benchmark::DoNotOptimize(s->Int(0));
      s->Reset();
    }
    benchmark::DoNotOptimize(tlp);
  }
}

// ---- the node-insight lookup of 200 nodes ----

void BM_BulkNodeInsightsService(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  const auto r = ReaderOf(f);
  for (auto _ : state) {
    auto got = Must(insight::BulkNodeInsights(Ctx(), f.db, r, f.nodes), "bulk");
    benchmark::DoNotOptimize(got);
  }
}

void BM_BulkNodeInsightsByHand(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  // $1 is the tenant and $2 to $201 are the 200 nodes. The join on the target's type makes sure
  // that the edge ends in a cluster.
  auto forms = f.raw->Prepare(
      "SELECT e.graph_node_outbound_edges, e.graph_node_inbound_edges FROM graph_edges e JOIN graph_nodes t ON t.id = "
      "e.graph_node_inbound_edges WHERE e.graph_edge_org = $1 AND e.type_name = 'forms' AND t.type_name = 'cluster' "
      "AND e.graph_node_outbound_edges IN (" + Placeholders(2, f.nodes.size()) + ")");
  auto rows = f.raw->Prepare(
      "SELECT i.id, i.title, i.summary, l.graph_node_id FROM insights i JOIN insight_nodes l ON l.insight_id = i.id "
      "WHERE (i.insight_tenant = $1 OR i.insight_consortium IN ($2)) AND i.tlp IN ('white','green','amber') AND "
      "i.archived = false AND l.graph_node_id IN (" + Placeholders(3, 2 * f.nodes.size()) + ")");
  for (auto _ : state) {
    forms->Text(1, f.tenant.String());
    for (size_t i = 0; i < f.nodes.size(); ++i) forms->Text(static_cast<int>(i) + 2, f.nodes[i].String());
    std::map<std::string, std::vector<std::string>> clusters;
    std::vector<std::string> all;
    for (const auto& n : f.nodes) all.push_back(n.String());
    while (forms->Step()) {
      clusters[forms->Col(0)].push_back(forms->Col(1));
      all.push_back(forms->Col(1));
    }
    forms->Reset();
    rows->Text(1, f.tenant.String()).Text(2, f.consortium.String());
    // Seeding gave each node exactly one cluster, so all holds 200 + 200 = 400 ids, matching
    // placeholders $3 to $402. Another number of clusters per node means changing the factor 2
    // here and in the statement.
    for (size_t i = 0; i < 2 * f.nodes.size(); ++i) rows->Text(static_cast<int>(i) + 3, all[i]);
    std::map<std::string, std::vector<std::string>> by_node;
    while (rows->Step()) by_node[rows->Col(3)].push_back(rows->Col(0) + rows->Col(1) + rows->Col(2));
    rows->Reset();
    benchmark::DoNotOptimize(by_node);
  }
}

// ---- the fan-out to 5,000 users, 500 opted in ----

void BM_FanoutService(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  int64_t written = 0;
  for (auto _ : state) {
    written += insightnotify::FanoutToTenant(Ctx(), f.db, {f.fan_tenant, f.insight, Uuid(), "created", "Insight 1"});
  }
  // kIsRate divides the total by the elapsed time, so the counter reads as rows per second and not
  // as a sum.
  state.counters["rows"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}

void BM_FanoutByHand(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  auto users = f.raw->Prepare("SELECT id, preferences FROM users WHERE user_tenant = $1");
  auto insert = f.raw->Prepare(
      "INSERT INTO insight_notifications (id, created_at, updated_at, tlp, archived, tenant_ref, recipient_user_ref, "
      "insight_ref, event_type, message) VALUES ($1, $2, $2, 'white', false, $3, $4, $5, 'created', 'Insight 1')");
  int64_t written = 0;
  for (auto _ : state) {
    // The opted-in ids are gathered first and inserted after the read is reset, so no insert runs
    // while the users statement is still open.
    std::vector<std::string> recipients;
    users->Text(1, f.fan_tenant.String());
    while (users->Step()) {
      // With exceptions turned off, text that is not JSON yields a discarded value. That is not an
      // object, so such a user is passed over and the run goes on.
      auto prefs = nlohmann::json::parse(users->Col(1), nullptr, false);
      auto it = prefs.is_object() ? prefs.find("notify_insight_activity") : prefs.end();
      // The type is tested before the value is taken, because get<bool>() throws on anything but a
      // boolean; a string "true" counts as not opted in.
      if (prefs.is_object() && it != prefs.end() && it->is_boolean() && it->get<bool>()) {
        recipients.push_back(users->Col(0));
      }
    }
    users->Reset();
    // Taken once per pass, so the rows of one event carry the same time.
    const std::string now = Time::Now().UTC().RFC3339();
    for (const auto& r : recipients) {
      insert->Text(1, Uuid::New().String()).Text(2, now).Text(3, f.fan_tenant.String()).Text(4, r);
      insert->Text(5, f.insight.String());
      insert->Step();
      insert->Reset();
      ++written;
    }
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}

// Each function reads argument 0 as the backend. The fan-outs are registered last, as the ones
// that add rows.
BENCHMARK(BM_ListService)->Apply(benchsql::Backends);
BENCHMARK(BM_ListByHand)->Apply(benchsql::Backends);
BENCHMARK(BM_FacetsService)->Apply(benchsql::Backends);
BENCHMARK(BM_FacetsByHand)->Apply(benchsql::Backends);
BENCHMARK(BM_BulkNodeInsightsService)->Apply(benchsql::Backends);
BENCHMARK(BM_BulkNodeInsightsByHand)->Apply(benchsql::Backends);
BENCHMARK(BM_FanoutService)->Apply(benchsql::Backends);
BENCHMARK(BM_FanoutByHand)->Apply(benchsql::Backends);

}  // namespace
}  // namespace nq

int main(int argc, char** argv) { return nq::benchsql::RunBenchmarksThenDrop(argc, argv, "insight_bench"); }
