#include "graph/node_counts.h"

#include "core/mutex.h"
#include "data/driver/driver.h"
#include "data/migrate/kept_state.h"

#include <memory>
#include <mutex>

namespace nq::graph {

namespace {

namespace drv = data::driver;

constexpr const char* kTriggersPresent =
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'graph_nodes' AND name IN "
    "('graph_node_counts_ai', 'graph_node_counts_ad', 'graph_node_counts_au'))";

bool IsSqlite(const data::Client& db) { return db.valid() && db.dialect() == drv::Dialect::SQLite; }

std::optional<int64_t> IntCell(const drv::Cell& c) {
  if (const auto* i = std::get_if<int64_t>(&c)) return *i;
  return std::nullopt;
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
  if (!IsSqlite(db)) return std::nullopt;
  const auto& driver = db.config().driver;
  if (!driver) return std::nullopt;
  // The cookie, whether the triggers are there (only when they were not seen
  // at this cookie), and the count: one statement, so all from one snapshot.
  std::string q =
      "SELECT (SELECT schema_version FROM pragma_schema_version), "
      "(SELECT COALESCE(SUM(n), 0) FROM graph_node_counts WHERE graph_node_org = ? AND archived = ?";
  drv::Args args{key.tenant.String(), key.archived};
  if (!key.type_name.empty()) {
    q += " AND type_name = ?";
    args.emplace_back(key.type_name);
  }
  if (!key.include_drafts) {
    q += " AND draft = ?";
    args.emplace_back(false);
  }
  if (!key.tlp.empty()) {
    q += " AND tlp = ?";
    args.emplace_back(key.tlp);
  }
  q += " AND EXISTS (SELECT 1 FROM tenants WHERE id = ?))";
  args.emplace_back(key.tenant.String());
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

}  // namespace nq::graph
