// The runs list (GET /automation/runs/) over 100,000 runs, beside the same
// statement written by hand over sqlite3 and libpq on the same database: the
// list that ListRuns reads, each row made into its view and the answer
// written as JSON, for an organisation administrator (every run of the
// tenant) and for a user who sees only the runs that they started.
//
// The runs: four tenants of 25,000 each, every tenant's started by 50 users,
// one in twenty dismissed.
#include "automation/registry.h"
#include "automation/runs.h"
#include "data/client.h"
#include "data/gen/automation_run.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "support/gbench.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nq {
namespace {

using benchsql::Ctx;
using benchsql::Must;

// Builds the same JSON answer twice, once through ListRuns and ToRunView and once from a prepared
// SELECT, over rows that Seed inserts a single time per backend. Both benchmarks take the
// database, the tenant, the user and the action registry from that shared Fixture and only read it
// while timed. The constants give 100,000 runs, 500 for each user.
constexpr int kTenants = 4, kUsersEach = 50, kRunsEach = 25'000;

// The tenant and user are the ones whose lists are read; the other rows are there for the query to
// pass over. The registry turns action names into labels.
struct Fixture {
  data::Client db;
  std::unique_ptr<benchsql::Raw> raw;
  bool pg = false;
  Uuid tenant, user;
  automation::Registry actions;
};

class Named : public automation::Action {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string Label() const override { return "Label of " + n_; }
  std::string Name() const override { return n_; }
  std::string RequiredCapability() const override { return ""; }
  Error Run(const Context&, const Uuid&, const Uuid&, const automation::Subject&,
            const std::vector<std::string>&) const override {
    return Error();
  }
  automation::Scope Scope() const override { return automation::Scope::kNode; }
  Error Validate(const Context&, const Uuid&, const std::vector<std::string>&) const override { return Error(); }

 private:
  std::string n_;
};

std::unique_ptr<Fixture> Seed(bool pg) {
  auto made_fixture = std::make_unique<Fixture>();
  Fixture* x = made_fixture.get();
  x->pg = pg;
  // These names must match kActions below, or the by-hand view falls back to the bare name as its
  // label.
  for (const char* n : {"enrich", "submit", "pull_bytes"}) x->actions.Register(std::make_shared<Named>(n));
  auto opened = benchsql::OpenBenchDatabase(x->pg, "automation_bench");
  x->db = opened.db;
  if (x->pg) {
    x->raw = std::make_unique<benchsql::PgRaw>(opened.dsn);
  } else {
    x->raw = std::make_unique<benchsql::SqliteRaw>(opened.dsn);
  }
  const data::Client& db = x->db;
  // Runs are one second apart, so 100,000 of them start about 27.8 hours ago and the newest lies
  // one second before this moment.
  const Time start = Time::Now().Add(-int64_t{kRunsEach} * 4 * 1'000'000'000LL);
  // On SQLite the times are compared as text by ORDER BY, so they need a form whose text order is
  // the order of time.
  auto text = [&](const Time& t) { return x->pg ? t.UTC().RFC3339() : t.UTC().SortableUTC(); };
  // SQLite treats $1 as a name and numbers names by first appearance. Here $1 to $8 first appear
  // in rising order, so the bind positions are the same on both backends. $2 fills all the time
  // columns.
  const std::string columns =
      "INSERT INTO automation_runs (id, created_at, updated_at, action, args, trigger, dedup_key, run_status, "
      "total_nodes, completed_nodes, failed_nodes, error_message, started_at, finished_at, query, "
      "automation_run_org, automation_run_actor, dismissed_at) VALUES ($1, $2, $2, $3, '[\"triage\"]', 'query', $4, "
      "$5, 3, 2, 1, $6, $2, $2, 'auto.submit.triage { hbi }', $7, $8, ";
  auto kept = x->raw->Prepare(columns + "NULL)");
  // Reuses $2 as the time of dismissal, so both statements take the same eight values and the loop
  // can bind either one.
  auto dismissed = x->raw->Prepare(columns + "$2)");
  static const char* kActions[3] = {"enrich", "submit", "pull_bytes"};
  for (int t = 0; t < kTenants; ++t) {
    const Uuid tenant = Must(db.Tenant().Create().SetName("T" + std::to_string(t)).Save(Ctx()), "tenant")->ID;
    std::vector<std::string> users;
    for (int u = 0; u < kUsersEach; ++u) {
      const std::string n = std::to_string(t) + "-" + std::to_string(u);
      users.push_back(Must(db.User().Create().SetEmail("u" + n + "@example.com").SetUsername("u" + n).SetFirstName("A")
                               .SetLastName("B").SetPassword("x").SetEnabled(true).SetSessionExpire(Time::Now())
                               .SetTenantID(tenant).Save(Ctx()),
                           "user")->ID.String());
    }
    // The lists are read for the first tenant and its user at index 7. That user's runs have i =
    // 7, 57, 107 and so on, never a multiple of 20, so none of the 500 is dismissed.
    if (t == 0) {
      x->tenant = tenant;
      x->user = *Uuid::Parse(users[7]);
    }
    // One transaction per tenant, so that 25,000 inserts don't each pay for a commit.
    x->raw->Exec("BEGIN");
    for (int i = 0; i < kRunsEach; ++i) {
      // Interleaves the tenants: run 2 of tenant 1 falls at second 2 * 4 + 1 = 9. A tenant's
      // newest runs are thus mixed in time with those of the others.
      const Time at = start.Add(int64_t{i * kTenants + t} * 1'000'000'000LL);
      // One in twenty dismissed.
      benchsql::Stmt& insert = i % 20 == 0 ? *dismissed : *kept;
      // One run in seven failed and carries a message; the others store an empty one, which the
      // by-hand view leaves out.
      insert.Text(1, Uuid::New().String()).Text(2, text(at)).Text(3, kActions[i % 3]).Text(4, std::string(64, 'a' + t))
          .Text(5, i % 7 == 0 ? "failed" : "succeeded").Text(6, i % 7 == 0 ? "cape submit returned HTTP 503" : "")
          .Text(7, tenant.String()).Text(8, users[static_cast<size_t>(i % kUsersEach)]);
      insert.Step();
      insert.Reset();
    }
    x->raw->Exec("COMMIT");
  }
  // Gives PostgreSQL's planner statistics for the freshly loaded table, so its choice of plan does
  // not depend on when autovacuum gets to it.
  if (x->pg) x->raw->Exec("ANALYZE");
  return made_fixture;
}

Fixture& Seeded(int backend) { return benchsql::OnFirstUse<Fixture>(backend, Seed); }

// range(0): backend; range(1): 0 for the administrator's list, 1 for the user's.
void BM_RunsService(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  // Without an actor the list covers the whole tenant, like the by-hand statement without its
  // second condition.
  const std::optional<Uuid> actor = state.range(1) ? std::optional<Uuid>(f.user) : std::nullopt;
  size_t bytes = 0;
  for (auto _ : state) {
    auto runs = Must(automation::ListRuns(Ctx(), f.db, f.tenant, actor, 25), "list");
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : runs) out.push_back(automation::ToRunView(*r, f.actions));
    // Adding up the sizes gives the serialised text a use that the compiler cannot drop.
    bytes += nlohmann::ordered_json{{"runs", std::move(out)}}.dump().size();
  }
  benchmark::DoNotOptimize(bytes);
}

// Reads the time in the form the backend returns and writes it as RFC 3339 in UTC. Text that does
// not parse is passed on unchanged.
std::string Rfc3339(bool pg, const std::string& stored) {
  auto t = pg ? Time::ParseRFC3339(stored) : Time::ParseFlexible(stored);
  return t.ok() ? t->UTC().RFC3339() : stored;
}

void BM_RunsByHand(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  const bool mine = state.range(1) != 0;
  // Prepared once, outside the timing. The limit of 25 equals the one given to ListRuns, and $2
  // exists only for the user's list, which is why its binding below is conditional.
  auto list = f.raw->Prepare(
      "SELECT id, action, args, trigger, run_status, total_nodes, completed_nodes, failed_nodes, error_message, query, "
      "created_at, started_at, finished_at FROM automation_runs WHERE automation_run_org = $1 AND dismissed_at IS NULL" +
      std::string(mine ? " AND automation_run_actor = $2" : "") + " ORDER BY created_at DESC LIMIT 25");
  const std::string tenant = f.tenant.String(), user = f.user.String();
  size_t bytes = 0;
  for (auto _ : state) {
    list->Text(1, tenant);
    if (mine) list->Text(2, user);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    while (list->Step()) {
      const std::string action = list->Col(1);
      // An action that the registry does not know has its own name as label.
      auto a = f.actions.Get(action);
      nlohmann::ordered_json j{{"id", list->Col(0)}, {"action", action}, {"label", a ? a->Label() : action}};
      // With exceptions turned off, malformed text yields a discarded value, which is no array, so
      // args is left out just as for an empty list.
      auto args = nlohmann::json::parse(list->Col(2), nullptr, false);
      if (args.is_array() && !args.empty()) j["args"] = args;
      j["trigger"] = list->Col(3);
      j["status"] = list->Col(4);
      j["total_nodes"] = list->Int(5);
      j["completed_nodes"] = list->Int(6);
      j["failed_nodes"] = list->Int(7);
      if (std::string e = list->Col(8); !e.empty()) j["error_message"] = e;
      if (std::string q = list->Col(9); !q.empty()) j["query"] = q;
      j["created_at"] = Rfc3339(f.pg, list->Col(10));
      if (std::string s = list->Col(11); !s.empty()) j["started_at"] = Rfc3339(f.pg, s);
      if (std::string s = list->Col(12); !s.empty()) j["finished_at"] = Rfc3339(f.pg, s);
      out.push_back(std::move(j));
    }
    // The statement must be reset before the next iteration can bind and run it again.
    list->Reset();
    bytes += nlohmann::ordered_json{{"runs", std::move(out)}}.dump().size();
  }
  benchmark::DoNotOptimize(bytes);
}

// Argument 0: SQLite; 1: PostgreSQL, when NQ_TEST_PG_DSN names a server.
void Cases(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->ArgNames({"pg", "mine"});
  // Yields the administrator's list and then the user's, on each available backend.
  for (int mine : {0, 1}) {
    b->Args({0, mine});
    if (std::getenv("NQ_TEST_PG_DSN")) b->Args({1, mine});
  }
}

BENCHMARK(BM_RunsService)->Apply(Cases);
BENCHMARK(BM_RunsByHand)->Apply(Cases);

}  // namespace
}  // namespace nq

// The name is the one Seed gives to OpenBenchDatabase; change the two together.
int main(int argc, char** argv) { return nq::benchsql::RunBenchmarksThenDrop(argc, argv, "automation_bench"); }
