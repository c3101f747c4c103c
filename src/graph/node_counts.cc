#include "graph/node_counts.h"

#include "core/mutex.h"
#include "data/driver/driver.h"

#include <array>
#include <memory>
#include <mutex>

namespace nq::graph {

namespace {

namespace drv = data::driver;

// The key columns are declared without a type, so they hold each value as
// graph_nodes stored it and compare with a bound value as its columns do.
// Rows with a NULL key never match a list's filter and are not kept.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS graph_node_counts (graph_node_org, type_name, archived, draft, "
    "n INTEGER NOT NULL, UNIQUE (graph_node_org, type_name, archived, draft))";

#define NQ_NODE_KEY_SET(R)                                                                               \
  R ".graph_node_org IS NOT NULL AND " R ".type_name IS NOT NULL AND " R ".archived IS NOT NULL AND " R \
    ".draft IS NOT NULL"
#define NQ_NODE_KEY_MATCH(R)                                                                                \
  "graph_node_org = " R ".graph_node_org AND type_name = " R ".type_name AND archived = " R \
  ".archived AND draft = " R ".draft"

constexpr const char* kAddNew =
    "INSERT INTO graph_node_counts (graph_node_org, type_name, archived, draft, n) "
    "SELECT NEW.graph_node_org, NEW.type_name, NEW.archived, NEW.draft, 1 WHERE " NQ_NODE_KEY_SET("NEW")
    " ON CONFLICT (graph_node_org, type_name, archived, draft) DO UPDATE SET n = n + 1;";
constexpr const char* kTakeOld = "UPDATE graph_node_counts SET n = n - 1 WHERE " NQ_NODE_KEY_MATCH("OLD") ";";

const std::array<std::pair<const char*, std::string>, 3> kTriggers = {{
    {"graph_node_counts_ai",
     std::string("CREATE TRIGGER graph_node_counts_ai AFTER INSERT ON graph_nodes BEGIN ") + kAddNew + " END"},
    {"graph_node_counts_ad",
     std::string("CREATE TRIGGER graph_node_counts_ad AFTER DELETE ON graph_nodes BEGIN ") + kTakeOld + " END"},
    {"graph_node_counts_au",
     std::string("CREATE TRIGGER graph_node_counts_au AFTER UPDATE OF graph_node_org, type_name, archived, draft "
                 "ON graph_nodes WHEN OLD.graph_node_org IS NOT NEW.graph_node_org OR OLD.type_name IS NOT "
                 "NEW.type_name OR OLD.archived IS NOT NEW.archived OR OLD.draft IS NOT NEW.draft BEGIN ") +
         kTakeOld + " " + kAddNew + " END"},
}};

constexpr const char* kRebuild =
    "INSERT INTO graph_node_counts (graph_node_org, type_name, archived, draft, n) "
    "SELECT graph_node_org, type_name, archived, draft, COUNT(*) FROM graph_nodes WHERE " NQ_NODE_KEY_SET(
        "graph_nodes") " GROUP BY graph_node_org, type_name, archived, draft";

#undef NQ_NODE_KEY_SET
#undef NQ_NODE_KEY_MATCH

constexpr const char* kTriggersPresent =
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'graph_nodes' AND name IN "
    "('graph_node_counts_ai', 'graph_node_counts_ad', 'graph_node_counts_au'))";

bool IsSqlite(const data::Client& db) { return db.valid() && db.dialect() == drv::Dialect::SQLite; }

std::optional<int64_t> IntCell(const drv::Cell& c) {
  if (const auto* i = std::get_if<int64_t>(&c)) return *i;
  return std::nullopt;
}

}  // namespace

Error EnsureNodeCounts(const Context& ctx, const data::Client& db) {
  if (!IsSqlite(db)) return Error();
  Error e = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    auto& d = *tx.config().driver;
    if (auto r = d.Exec(ctx, kCreateTable, {}); !r.ok()) return r.error();
    for (const auto& [name, ddl] : kTriggers) {
      auto found = d.Query(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?", {name});
      if (!found.ok()) return found.error();
      if (!found->rows.empty()) continue;
      if (auto r = d.Exec(ctx, ddl, {}); !r.ok()) return r.error();
    }
    // Rebuilt on every start: the counts may have been left behind by a
    // rebuild of graph_nodes (which drops its triggers) or by a hand edit.
    if (auto r = d.Exec(ctx, "DELETE FROM graph_node_counts", {}); !r.ok()) return r.error();
    if (auto r = d.Exec(ctx, kRebuild, {}); !r.ok()) return r.error();
    return Error();
  });
  return e ? Wrap(e, "keeping graph node counts: ") : Error();
}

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
      if (!triggers || *triggers != static_cast<int64_t>(kTriggers.size())) return std::nullopt;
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
