// The tenant dashboard computed cold (no cache), the platform administrator's
// overview and the organisation list, each through the services and beside
// the same statements written by hand over sqlite3 and libpq, on one seeded
// database per backend: NQ_BENCH_NODES nodes of one tenant (default
// 1,000,000), NQ_BENCH_USERS users (100,000) and NQ_BENCH_ORGS organisations
// (1,000). The hand side runs its statements one after another on one
// connection; the services run theirs side by side, as serve does.
#include "raw.h"

#include "core/context.h"
#include "core/time.h"
#include "core/uuid.h"
#include "dashboard/admin_overview.h"
#include "dashboard/organizations.h"
#include "dashboard/overview.h"
#include "data/client.h"
#include "data/gen/all.h"
#include "data/migrate/migrate.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nq::bench {
namespace {

// One background context serves the seeding and the benchmark runs.
const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

// An unset or empty variable gives the default. Otherwise atoll reads the leading digits, so
// "5000" gives 5000, "1e6" gives 1 and a text without digits gives 0.
int64_t Setting(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}

template <class T>
T Must(Result<T> r, const std::string& what) {
  // Die does not return, so the value below is taken only from a result that holds one.
  if (!r.ok()) Die(what + ": " + r.error().Message());
  return std::move(*r);
}
void Must(const Error& e, const std::string& what) {
  if (e) Die(what + ": " + e.Message());
}

// Two ways into one database: client for the services and raw for the hand-written statements.
// Both see the same seeded rows, and tenant is the one whose dashboard is computed. cleanup
// removes the database and is called by main after the last benchmark.
struct Db {
  data::Client client;
  std::unique_ptr<Raw> raw;
  Uuid tenant;
  std::function<void()> cleanup;

  // SQLite compares the bound cutoff with the stored created_at as text, so there the text must
  // sort in time order. Postgres parses the argument as a timestamp and gets RFC 3339.
  std::string T(const Time& t) const { return raw->postgres() ? t.UTC().RFC3339() : t.UTC().SortableUTC(); }
};

// Postgres is limited to the current schema, because another schema of the same server may hold a
// table of the same name, whose columns would then be listed too.
std::vector<std::string> ColumnsOf(Raw& raw, const std::string& table) {
  std::vector<std::string> out;
  const std::string sql = raw.postgres()
                              ? "SELECT column_name FROM information_schema.columns WHERE table_name = '" + table +
                                    "' AND table_schema = current_schema() ORDER BY ordinal_position"
                              : "SELECT name FROM pragma_table_info('" + table + "')";
  raw.Query(sql, {}, [&](const RawRow& r) { out.push_back(*r[0]); });
  return out;
}

// `n` copies of the template row `id` of `table`, with columns replaced by
// expressions over the copy's number i.
void Copies(Db& db, const std::string& table, const Uuid& id, int64_t n, std::map<std::string, std::string> set) {
  // The database makes the rows itself in one INSERT ... SELECT, so none of them travel through
  // the client. The values in set are SQL expressions pasted into the statement, not bound
  // arguments; a text needs its own quotes, as in "'org-' || g.i".
  Raw& raw = *db.raw;
  const bool pg = raw.postgres();
  // The id is replaced whatever the caller passed, since a copied id would repeat the template's.
  // SQLite puts random hex together in the 8-4-4-4-12 layout of a version 4 UUID: "-4" plus three
  // digits makes the third group and "-8" plus three digits the fourth.
  set["id"] = pg ? "gen_random_uuid()"
                 : "lower(hex(randomblob(4)))||'-'||lower(hex(randomblob(2)))||'-4'||substr(lower(hex(randomblob(2))),2)"
                   "||'-8'||substr(lower(hex(randomblob(2))),2)||'-'||lower(hex(randomblob(6)))";
  // Copy i is dated i seconds back, wrapping after 2,592,000 seconds (30 days). Copy 90,000 is 25
  // hours old and so falls outside the last day. A million nodes reach back about 11.6 days, and
  // 1,999 bounties about 33 minutes. An expression from the caller takes precedence.
  if (!set.count("created_at")) {
    set["created_at"] = pg ? "now() - ((g.i % 2592000) * interval '1 second')"
                           : "strftime('%Y-%m-%dT%H:%M:%S', 'now', '-' || (g.i % 2592000) || ' seconds') || '.000000000Z'";
  }
  std::string names, exprs;
  for (const auto& c : ColumnsOf(raw, table)) {
    names += (names.empty() ? "" : ", ") + c;
    auto it = set.find(c);
    // A column without an expression is read from the template row, so the copies share its
    // tenant, its references and its other values.
    exprs += (exprs.empty() ? "" : ", ") + (it == set.end() ? "t." + c : it->second);
  }
  // The join has no condition between t and g. The id picks out a single template row, so the
  // result is one row per number in g.
  const std::string from = " FROM " + table + " t, g WHERE t.id = '" + id.String() + "'";
  const std::string series = pg ? "WITH g(i) AS (SELECT generate_series(1, " + std::to_string(n) + ")) "
                                : "WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < " +
                                      std::to_string(n) + ") ";
  raw.Exec("INSERT INTO " + table + " (" + names + ") " + series + "SELECT " + exprs + from);
}

// One template row per table is saved through the client, which fills in what the data layer
// requires, and Copies then multiplies it. The templates come first because the copies read them,
// and the tenant comes before the rows that refer to it.
void Seed(Db& db) {
  const Context& ctx = Ctx();
  const data::Client& c = db.client;
  auto tenant = Must(c.Tenant().Create().SetName("bench-tenant").SetNQXBalance(100).Save(ctx), "tenant");
  db.tenant = tenant->ID;
  auto user = Must(c.User()
                       .Create()
                       .SetEmail("template@bench.invalid")
                       .SetUsername("template")
                       .SetPassword("x")
                       .SetFirstName("")
                       .SetLastName("")
                       .SetEnabled(true)
                       .SetRoleType("operator")
                       .SetSessionExpire(Time())
                       .SetLastLoginAt(Time::Now())
                       .SetTenantID(db.tenant)
                       .Save(ctx),
                   "user");
  auto node = Must(c.GraphNode()
                       .Create()
                       .SetTypeName("hbi")
                       .SetProperties(nlohmann::json{{"value", "deadbeef"}})
                       .SetTLP("white")
                       .SetOrgID(db.tenant)
                       .SetCreatedByID(user->ID)
                       .Save(ctx),
                   "node");
  // With 1,999 copies of this row the tenant has 2,000 open bounties of 500 each, a reward total
  // of 1,000,000.
  auto bounty = Must(c.Bounty()
                         .Create()
                         .SetTitle("b")
                         .SetDescription("d")
                         .SetRewardAmount(500)
                         .SetCurrency("USD")
                         .SetVisibility("public")
                         .SetIndicatorType("hbi")
                         .SetStatus("open")
                         .SetHighPriority(false)
                         .SetAwardedAt(Time())
                         .SetDeadline(Time::Now())
                         .SetTenantID(db.tenant)
                         .Save(ctx),
                     "bounty");
  // The copies keep this bounty id, so all responses belong to the template bounty.
  auto response = Must(c.BountyResponse()
                           .Create()
                           .SetSubmission("s")
                           .SetStatus("approved")
                           .SetSubmittedAt(Time::Now())
                           .SetDecisionAt(Time())
                           .SetPayoutReference("")
                           .SetQualityScore(3)
                           .SetRiskAssessment(1)
                           .SetConfidenceLevel(1)
                           .SetBountyID(bounty->ID)
                           .Save(ctx),
                       "response");
  auto nqx = Must(c.NQXTransaction()
                      .Create()
                      .SetAmount(250)
                      .SetDirection("credit")
                      .SetReason("purchase")
                      .SetTenantID(db.tenant)
                      .Save(ctx),
                  "nqx");
  auto insight = Must(c.Insight().Create().SetTitle("i").SetReport("r").SetTenantID(db.tenant).Save(ctx), "insight");
  Must(c.AuditLog().Create().SetAction("create").SetResourceType("User").SetResourceID(user->ID).SetPayload("{}")
           .SetLedgerTxID(0).SetActorID(user->ID).Exec(ctx),
       "audit");

  // These are totals that include the template, hence the "- 1" in the calls below.
  const int64_t nodes = Setting("NQ_BENCH_NODES", 1000000), users = Setting("NQ_BENCH_USERS", 100000),
                orgs = Setting("NQ_BENCH_ORGS", 1000);
  // At the default size copies 1 to 999,999 give 200,000 nodes of each type but hbi, which gets
  // 199,999, and the template makes up the difference. Every third copy is white: 333,333 of them,
  // or 333,334 with the template.
  Copies(db, "graph_nodes", node->ID, nodes - 1,
         {{"type_name", "CASE g.i % 5 WHEN 0 THEN 'hbi' WHEN 1 THEN 'nbi' WHEN 2 THEN 'detection' WHEN 3 THEN 'cluster' ELSE 'software' END"},
          {"tlp", "CASE g.i % 3 WHEN 0 THEN 'white' ELSE 'amber' END"}});
  // Email and username carry the copy's number, so no two users share them. The session id is set
  // to null and not taken from the template.
  Copies(db, "users", user->ID, users - 1,
         {{"email", "'u' || g.i || '@bench.invalid'"}, {"username", "'u' || g.i"}, {"session_id", "NULL"}});
  // Only the tenant row is copied. Users, nodes, bounties and insights keep the first tenant's id,
  // so a count grouped by tenant yields one large group while the other organisations have no
  // rows.
  Copies(db, "tenants", db.tenant, orgs - 1, {{"name", "'org-' || g.i"}, {"slug", "NULL"}});
  Copies(db, "bounties", bounty->ID, 1999, {});
  // Of the 4,999 copies 1,666 are approved, 1,667 rejected and 1,666 pending; the approved
  // template brings the first to 1,667.
  Copies(db, "bounty_responses", response->ID, 4999,
         {{"status", "CASE g.i % 3 WHEN 0 THEN 'approved' WHEN 1 THEN 'rejected' ELSE 'pending' END"}});
  // 5,000 purchases of 250 with the template, 1,250,000 in all.
  Copies(db, "nqx_transactions", nqx->ID, 4999, {});
  Copies(db, "insights", insight->ID, 9999, {});
  // Refreshes the planner's statistics after the bulk inserts, so that both sides are planned with
  // the real table sizes.
  db.raw->Exec(db.raw->postgres() ? "ANALYZE" : "ANALYZE");
}

// Creates, migrates and seeds a database of its own for each call, in a fresh directory or schema.
// Returns null when Postgres is asked for without a DSN.
std::unique_ptr<Db> Open(const std::string& backend) {
  auto db = std::make_unique<Db>();
  namespace fs = std::filesystem;
  if (backend == "sqlite") {
    fs::path dir = fs::temp_directory_path() / ("nq-dashboard-bench-" + Uuid::New().String().substr(0, 8));
    fs::create_directories(dir);
    const std::string path = (dir / "bench.db").string();
    db->client = Must(data::Client::Open("sqlite3", path), "open sqlite");
    Must(db->client.Schema().Create(Ctx()), "migrate sqlite");
    // Opened after the migration and on the same file, so the hand-written statements read the
    // tables the client has created.
    db->raw = OpenRawSqlite(path);
    db->cleanup = [dir] { fs::remove_all(dir); };
  } else {
    const char* dsn = std::getenv("NQ_TEST_PG_DSN");
    if (!dsn || !*dsn) return nullptr;
    const std::string schema = "dash_bench_" + Uuid::New().String().substr(0, 8);
    // Shared because the cleanup function holds on to it and std::function needs captures that can
    // be copied. This connection is separate from the two under test and lives until the schema is
    // dropped.
    auto admin = std::shared_ptr<Raw>(OpenRawPostgres(dsn));
    admin->Exec("CREATE SCHEMA " + schema);
    // The option is appended as another keyword=value pair, so the DSN must have that form and not
    // be a URI. Each connection opened with the result finds its tables in the new schema without
    // a prefix.
    const std::string conninfo = std::string(dsn) + " options='-c search_path=" + schema + "'";
    db->client = Must(data::Client::Open("postgres", conninfo), "open postgres");
    Must(db->client.Schema().Create(Ctx()), "migrate postgres");
    db->raw = OpenRawPostgres(conninfo);
    db->cleanup = [admin, schema] {
      // Keeps the server from printing a notice about the objects that CASCADE drops.
      admin->Exec("SET client_min_messages = warning");
      admin->Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    };
  }
  Seed(*db);
  return db;
}

// Shared by Backend, which fills it, and main, which cleans up what was opened.
std::map<std::string, std::unique_ptr<Db>>& Dbs() {
  static std::map<std::string, std::unique_ptr<Db>> m;
  return m;
}

// Opens and seeds on first use. A null result is stored as well, and the test is for the entry,
// not its value, so a backend that could not be opened is not tried again.
Db* Backend(const std::string& name) {
  auto& m = Dbs();
  if (!m.count(name)) m[name] = Open(name);
  return m[name].get();
}

// Turns a row into a number that depends on its first column, so that the rows read have a visible
// use. A null or missing first column counts as 0.
int64_t Sink(const RawRow& r) { return r.empty() || !r[0] ? 0 : static_cast<int64_t>(r[0]->size()); }

// ---- the statements by hand ---------------------------------------------------

void HandDashboard(Db& db) {
  Raw& r = *db.raw;
  const Time now = Time::Now();
  // Time is counted in nanoseconds here, so a day is 86400 * 10^9. day and week slide with the
  // clock, while start is a UTC midnight six days back: on the 10th at 15:00, week is the 3rd at
  // 15:00 and start is the 4th at 00:00. That makes seven calendar days with today.
  const std::string t = db.tenant.String(), day = db.T(now.Add(-86400LL * 1000000000)),
                    week = db.T(now.Add(-7 * 86400LL * 1000000000)),
                    start = db.T(now.UTC().Truncate(86400LL * 1000000000).Add(-6 * 86400LL * 1000000000));
  const std::string no_draft = " AND draft = " + r.Bool(false);
  int64_t sink = 0;
  auto q = [&](const std::string& sql, const std::vector<std::string>& args) {
    r.Query(sql, args, [&](const RawRow& row) { sink += Sink(row); });
  };
  // One scan yields six counts. CASE without ELSE gives null for a row that does not match, and
  // COUNT skips nulls. The arguments are bound by position, so their order must follow the
  // placeholders.
  q("SELECT COUNT(*), COUNT(CASE WHEN created_at >= ? THEN 1 END), COUNT(CASE WHEN created_at >= ? THEN 1 END), "
    "COUNT(CASE WHEN type_name = ? THEN 1 END), COUNT(CASE WHEN type_name = ? THEN 1 END), "
    "COUNT(CASE WHEN type_name = ? THEN 1 END) FROM graph_nodes WHERE graph_node_org = ?" + no_draft,
    {day, week, "cluster", "hbi", "nbi", t});
  q("SELECT COUNT(*) FROM graph_edges WHERE graph_edge_org = ?" + no_draft, {t});
  q("SELECT COUNT(*) FROM graph_edges WHERE graph_edge_org = ? AND created_at >= ?" + no_draft, {t, day});
  q("SELECT status, COUNT(*) FROM bounties WHERE bounty_tenant = ? GROUP BY status", {t});
  q("SELECT SUM(reward_amount) FROM bounties WHERE bounty_tenant = ?", {t});
  q("SELECT COUNT(*) FROM bounties WHERE bounty_tenant = ? AND high_priority = " + r.Bool(true), {t});
  // Responses are tied to a tenant through their bounty, hence the subquery.
  q("SELECT status, COUNT(*) FROM bounty_responses WHERE bounty_response_bounty IN "
    "(SELECT id FROM bounties WHERE bounty_tenant = ?) GROUP BY status",
    {t});
  // Shared tail of the insight statements below. Its placeholder comes first in each of them, so
  // the tenant leads the arguments.
  const std::string visible = " FROM insights WHERE insight_tenant = ? AND archived = " + r.Bool(false);
  q("SELECT COUNT(*)" + visible, {t});
  q("SELECT COUNT(*)" + visible + " AND created_at >= ?", {t, day});
  q("SELECT COUNT(*)" + visible + " AND created_at >= ?", {t, week});
  const std::string detections = " FROM graph_nodes WHERE graph_node_org = ? AND type_name = 'detection'" + no_draft;
  q("SELECT COUNT(*)" + detections, {t});
  q("SELECT COUNT(*)" + detections + " AND created_at >= ?", {t, week});
  std::map<std::string, int64_t> days;
  // The rows are grouped by day here and not in SQL: the first ten characters of the timestamp are
  // its date, YYYY-MM-DD, which is the map's key. The range condition rules out a null created_at,
  // so the text is there to read.
  r.Query("SELECT created_at" + detections + " AND created_at >= ?", {t, start},
          [&](const RawRow& row) { ++days[row[0]->substr(0, 10)]; });
  q("SELECT id, type_name, properties, created_at FROM graph_nodes WHERE graph_node_org = ?" + no_draft +
        " ORDER BY created_at DESC LIMIT 10",
    {t});
  q("SELECT id, title, created_at" + visible + " ORDER BY created_at DESC LIMIT 5", {t});
  // Uses the sum and the number of days, so that the work above cannot be optimised away.
  benchmark::DoNotOptimize(sink += static_cast<int64_t>(days.size()));
}

void HandAdminOverview(Db& db) {
  Raw& r = *db.raw;
  // The cutoffs come from the same function the service side is given, so both sides count over
  // the same windows.
  const dashboard::Cutoffs at = dashboard::CutoffsAt(Time::Now());
  int64_t sink = 0;
  auto q = [&](const std::string& sql, const std::vector<std::string>& args) {
    r.Query(sql, args, [&](const RawRow& row) { sink += Sink(row); });
  };
  const std::string yes = r.Bool(true);
  q("SELECT COUNT(*), COUNT(CASE WHEN enabled = " + yes + " THEN 1 END), COUNT(CASE WHEN verified = " + yes +
        " THEN 1 END), COUNT(CASE WHEN role_type = ? THEN 1 END), COUNT(CASE WHEN role_type = ? THEN 1 END), "
        "COUNT(CASE WHEN role_type = ? THEN 1 END), COUNT(CASE WHEN last_login_at >= ? THEN 1 END), "
        "COUNT(CASE WHEN created_at >= ? THEN 1 END) FROM users",
    {"admin", "operator", "researcher", db.T(at.active_since), db.T(at.month_start)});
  q("SELECT COUNT(*), COUNT(CASE WHEN status = ? THEN 1 END), COUNT(CASE WHEN status = ? THEN 1 END), "
    "COUNT(CASE WHEN status = ? THEN 1 END), COUNT(CASE WHEN high_priority = " + yes + " THEN 1 END), "
    "SUM(reward_amount) FROM bounties",
    {"open", "closed", "draft"});
  // Sum and count of the scores above 0 are enough for an average that leaves unscored responses
  // out. COALESCE turns the null sum of an empty set into 0. The seeded rows, each scored 3, give
  // 15,000 and 5,000.
  q("SELECT COUNT(*), COUNT(CASE WHEN status = ? THEN 1 END), COUNT(CASE WHEN status = ? THEN 1 END), "
    "COALESCE(SUM(CASE WHEN quality_score > 0 THEN quality_score END), 0), "
    "COUNT(CASE WHEN quality_score > 0 THEN 1 END) FROM bounty_responses",
    {"approved", "rejected"});
  q("SELECT COUNT(*), COALESCE(SUM(CASE WHEN reason = ? THEN amount END), 0), "
    "COALESCE(SUM(CASE WHEN reason = ? THEN amount END), 0) FROM nqx_transactions",
    {"purchase", "bounty_payout"});
  q("SELECT platform_fee_pct FROM platform_configs LIMIT 1", {});
  // A table name cannot be a bound argument, so it is joined into the text from this fixed list.
  for (const char* table : {"graph_nodes", "graph_edges"}) {
    q(std::string("SELECT COUNT(*), COUNT(CASE WHEN created_at >= ? THEN 1 END) FROM ") + table +
          " WHERE tlp = ? AND draft = " + r.Bool(false),
      {db.T(at.day), "white"});
  }
  q("SELECT id, name, nqx_balance FROM tenants ORDER BY nqx_balance", {});
  q("SELECT user_tenant, COUNT(*) FROM users GROUP BY user_tenant", {});
  q("SELECT bounty_tenant, COUNT(*) FROM bounties GROUP BY bounty_tenant", {});
  // The left join keeps entries whose actor has no user row; their email is then null.
  q("SELECT a.id, a.action, a.resource_type, u.email, a.created_at FROM audit_logs a LEFT JOIN users u ON "
    "u.id = a.audit_log_actor ORDER BY a.created_at DESC LIMIT 20",
    {});
  // The three tables add to the same map, so a day's value is the sum over all of them. Only the
  // number of days is used in the end.
  std::map<std::string, int64_t> days;
  const std::string start = db.T(at.series_start);
  for (const char* table : {"users", "bounties", "bounty_responses"}) {
    r.Query(std::string("SELECT created_at FROM ") + table + " WHERE created_at >= ?", {start},
            [&](const RawRow& row) { ++days[row[0]->substr(0, 10)]; });
  }
  r.Query("SELECT created_at, amount FROM nqx_transactions WHERE created_at >= ? AND reason = ?", {start, "purchase"},
          [&](const RawRow& row) { days[row[0]->substr(0, 10)] += std::atoll(row[1]->c_str()); });
  benchmark::DoNotOptimize(sink += static_cast<int64_t>(days.size()));
}

// Reads the tenants once and each related table once, with no join between them. The cost
// therefore follows the table sizes and not the number of organisations, and all tenants are
// covered by the same statements.
void HandOrganizations(Db& db) {
  Raw& r = *db.raw;
  int64_t sink = 0;
  auto q = [&](const std::string& sql) { r.Query(sql, {}, [&](const RawRow& row) { sink += Sink(row); }); };
  q("SELECT id, name, created_at, nqx_balance FROM tenants ORDER BY name");
  q("SELECT user_tenant, COUNT(*), COUNT(CASE WHEN enabled = " + r.Bool(true) +
    " THEN 1 END), MAX(last_login_at) FROM users GROUP BY user_tenant");
  q("SELECT bounty_tenant, COUNT(*) FROM bounties GROUP BY bounty_tenant");
  q("SELECT consortium_membership_tenant, consortium_memberships, role FROM consortium_memberships");
  q("SELECT insight_tenant, COUNT(*) FROM insights GROUP BY insight_tenant");
  q("SELECT graph_node_org, COUNT(*) FROM graph_nodes WHERE draft = " + r.Bool(false) + " GROUP BY graph_node_org");
  benchmark::DoNotOptimize(sink);
}

// ---- the cases ------------------------------------------------------------------

void Register() {
  for (const std::string backend : {"sqlite", "postgres"}) {
    // Only a missing variable leaves the Postgres cases out. An empty one passes here; Open then
    // returns null and the cases are reported as skipped.
    if (backend == "postgres" && !std::getenv("NQ_TEST_PG_DSN")) continue;
    auto add = [&](const std::string& name, std::function<void(Db&)> run) {
      // The function runs long after Register has returned, so it keeps its own copies of backend
      // and run.
      benchmark::RegisterBenchmark((name + "/" + backend).c_str(), [backend, run](benchmark::State& st) {
        // The first case of a backend pays for the seeding here, ahead of the timed loop. Later
        // cases and repeated calls find the database in the map.
        Db* db = Backend(backend);
        if (!db) {
          st.SkipWithError("no database");
          return;
        }
        // Wall time is what counts: the services use several threads and Postgres works in another
        // process, which the CPU time of this thread would not show.
        for (auto _ : st) run(*db);
      })->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("dashboard_cold/data", [](Db& db) {
      auto o = dashboard::Compute(Ctx(), db.client, db.tenant, {});
      if (!o.ok()) Die(o.error().Message());
      benchmark::DoNotOptimize(o->graph.total_nodes);
    });
    add("dashboard_cold/hand", HandDashboard);
    add("admin_overview/data", [](Db& db) {
      // The cutoffs are computed again in each iteration, as HandAdminOverview does.
      auto o = dashboard::AdminOverview(Ctx(), db.client, dashboard::CutoffsAt(Time::Now()));
      if (!o.ok()) Die(o.error().Message());
      benchmark::DoNotOptimize(o->size());
    });
    add("admin_overview/hand", HandAdminOverview);
    add("organizations/data", [](Db& db) {
      auto o = dashboard::ListOrganizations(Ctx(), db.client);
      if (!o.ok()) Die(o.error().Message());
      benchmark::DoNotOptimize(o->size());
    });
    add("organizations/hand", HandOrganizations);
  }
}

}  // namespace
}  // namespace nq::bench

int main(int argc, char** argv) {
  // The cases must be registered before the run starts, because the library runs what it knows by
  // then and applies the command line's filter to it.
  nq::bench::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Holds only the backends that some case asked for, so a filtered run has less to remove. An
  // entry is null where opening gave no database.
  for (auto& [name, db] : nq::bench::Dbs()) {
    if (db && db->cleanup) db->cleanup();
  }
  benchmark::Shutdown();
  return 0;
}
