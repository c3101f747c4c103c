#include "graph/node_counts.h"

#include "core/mutex.h"
#include "core/scheduler.h"
#include "data/driver/driver.h"
#include "data/migrate/kept_state.h"
#include "data/sql/builder.h"

#include <memory>
#include <mutex>

namespace nq::graph {

namespace {

namespace drv = data::driver;

constexpr const char* kTriggersPresent =
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'graph_nodes' AND name IN "
    "('graph_node_counts_ai', 'graph_node_counts_ad', 'graph_node_counts_au'))";

std::optional<int64_t> IntCell(const drv::Cell& c) {
  if (const auto* i = std::get_if<int64_t>(&c)) return *i;
  return std::nullopt;
}

// PostgreSQL: how many of the count's triggers on graph_nodes (as this
// connection's search path names it) exist and are enabled.
const std::string& PgTriggersPresent() {
  static const std::string q = [] {
    std::string names;
    for (const char* n : data::migrate::kPgNodeCountTriggers) {
      names += (names.empty() ? "'" : ", '") + std::string(n) + "'";
    }
    return "(SELECT COUNT(*) FROM pg_trigger WHERE tgrelid = 'graph_nodes'::regclass AND tgname IN (" + names +
           ") AND tgenabled <> 'D')";
  }();
  return q;
}

}  // namespace

namespace {

// The schema cookie of the database at which the three triggers were last
// seen. SQLite changes the cookie on every change of the schema, from any
// connection or process, so while it stays the same the triggers are still
// there and the count needs no look at sqlite_master (a scan of the whole
// schema text on every list).
class TriggersSeen {
 public:
  bool At(const data::Client& db, int64_t cookie) {
    nq::MutexLock lock(mu_);
    return seen_ && cookie_ == cookie && !driver_.owner_before(db.config().driver) &&
           !db.config().driver.owner_before(driver_);
  }
  void Set(const data::Client& db, int64_t cookie) {
    nq::MutexLock lock(mu_);
    driver_ = db.config().driver;
    cookie_ = cookie;
    seen_ = true;
  }

 private:
  nq::Mutex mu_;
  std::weak_ptr<drv::Driver> driver_ GUARDED_BY(mu_);  // the database they were seen in
  int64_t cookie_ GUARDED_BY(mu_) = 0;
  bool seen_ GUARDED_BY(mu_) = false;
};

TriggersSeen& KeptTriggersSeen() {
  static TriggersSeen seen;
  return seen;
}

}  // namespace

std::optional<int64_t> KeptNodeCount(const Context& ctx, const data::Client& db, const NodeCountKey& key) {
  if (!db.valid()) return std::nullopt;
  const auto& driver = db.config().driver;
  if (!driver) return std::nullopt;
  const bool pg = db.dialect() == drv::Dialect::Postgres;
  // The sum of the key's rows: one per key on SQLite, its changes not yet
  // folded on PostgreSQL.
  std::string count =
      "(SELECT CAST(COALESCE(SUM(n), 0) AS BIGINT) FROM graph_node_counts WHERE graph_node_org = ? AND archived = ?";
  drv::Args args{key.tenant.String(), key.archived};
  if (!key.type_name.empty()) {
    count += " AND type_name = ?";
    args.emplace_back(key.type_name);
  }
  if (!key.include_drafts) {
    count += " AND draft = ?";
    args.emplace_back(false);
  }
  if (!key.tlp.empty()) {
    count += " AND tlp = ?";
    args.emplace_back(key.tlp);
  }
  count += " AND EXISTS (SELECT 1 FROM tenants WHERE id = ?))";
  args.emplace_back(key.tenant.String());
  if (pg) {
    // Whether every trigger is there and enabled, and the count: one
    // statement, so one snapshot. A missing table fails the statement.
    auto r = driver->Query(
        ctx, data::sql::Finalize(drv::Dialect::Postgres, "SELECT " + PgTriggersPresent() + ", " + count), args);
    if (!r.ok() || r->rows.size() != 1 || r->rows[0].size() != 2) return std::nullopt;
    auto triggers = IntCell(r->rows[0][0]);
    if (!triggers || *triggers != static_cast<int64_t>(data::migrate::kPgNodeCountTriggers.size())) return std::nullopt;
    return IntCell(r->rows[0][1]);
  }
  // The cookie, whether the triggers are there (only when they were not seen
  // at this cookie), and the count: one statement, so all from one snapshot.
  std::string q = "SELECT (SELECT schema_version FROM pragma_schema_version), " + count;
  const size_t counted = q.size();
  auto run = [&](bool check) -> std::optional<int64_t> {
    if (check) q += std::string(", ") + kTriggersPresent;
    auto r = driver->Query(ctx, q, args);
    q.resize(counted);
    if (!r.ok() || r->rows.size() != 1 || r->rows[0].size() != (check ? 3u : 2u)) return std::nullopt;
    auto cookie = IntCell(r->rows[0][0]);
    if (!cookie) return std::nullopt;
    if (check) {
      auto triggers = IntCell(r->rows[0][2]);
      if (!triggers || *triggers != static_cast<int64_t>(data::migrate::kNodeCountTriggers.size())) return std::nullopt;
      KeptTriggersSeen().Set(db, *cookie);
    } else if (!KeptTriggersSeen().At(db, *cookie)) {
      return std::nullopt;
    }
    return IntCell(r->rows[0][1]);
  };
  // Once the triggers were seen, the cookie read with the count tells whether
  // they still are; otherwise (or when the schema changed since) look.
  if (auto n = run(false)) return n;
  return run(true);
}

Error FoldNodeCounts(const Context& ctx, const data::Client& db) {
  if (!db.valid() || db.dialect() != drv::Dialect::Postgres || !db.config().driver) return Error();
  auto r = db.config().driver->Exec(ctx, data::migrate::PostgresNodeCountsFold(), {});
  if (!r.ok()) return Wrap(r.error(), "folding the node counts: ");
  return Error();
}

void ScheduleNodeCountFold(scheduler::Scheduler& s, const data::Client& db) {
  if (!db.valid() || db.dialect() != drv::Dialect::Postgres) return;
  scheduler::Worker w;
  w.name = "graph node count fold";
  w.period = std::chrono::seconds(2);
  w.deadline = std::chrono::seconds(10);
  s.Add(w, [&db](const Context& ctx) {
    (void)FoldNodeCounts(ctx, db);  // a failed fold leaves the rows for the next, and the counts exact
  });
}

}  // namespace nq::graph
