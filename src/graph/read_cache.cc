#include "graph/read_cache.h"

#include "data/driver/driver.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/membership.h"
#include "graph/node_degrees.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace nq::graph {

namespace {

namespace drv = data::driver;
namespace gn = data::graphnode;

constexpr const char* kTable = "graph_read_generation";

// The tables whose rows the cache keeps something of.
const std::vector<const data::EntityDesc*>& Sources() {
  static const std::vector<const data::EntityDesc*> sources = [] {
    std::vector<const data::EntityDesc*> out;
    for (const char* name : {"Tenant", "User", "ConsortiumMembership", "GraphSchema", "GraphSchemaVersion"}) {
      out.push_back(data::EntityByName(name));
    }
    return out;
  }();
  return sources;
}

std::string TriggerName(const data::EntityDesc& d, const char* what) {
  return "graph_read_gen_" + d.table + "_" + what;
}

// The columns whose change can change what a read shows or decides: every
// column but the sensitive ones (never shown), and the keys to other rows.
// Users are written at every sign-in, so a column that only the sign-in
// writes and no answer shows (the session id) bumps nothing.
std::string WatchedColumns(const data::EntityDesc& d) {
  std::string out;
  for (const auto& f : d.fields) {
    if (f.sensitive) continue;
    out += (out.empty() ? "" : ", ") + data::sql::Quote(f.name);
  }
  for (const auto& c : d.fk_columns) out += ", " + data::sql::Quote(c);
  return out;
}

std::vector<std::pair<std::string, std::string>> Triggers() {
  const std::string bump = std::string(" BEGIN UPDATE ") + kTable + " SET n = n + 1 WHERE id = 1; END";
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* d : Sources()) {
    const std::string table = data::sql::Quote(d->table);
    out.emplace_back(TriggerName(*d, "ai"), "AFTER INSERT ON " + table + bump);
    out.emplace_back(TriggerName(*d, "au"), "AFTER UPDATE OF " + WatchedColumns(*d) + " ON " + table + bump);
    out.emplace_back(TriggerName(*d, "ad"), "AFTER DELETE ON " + table + bump);
  }
  return out;
}

// The statement that reads the generation: the schema cookie, the counter,
// how many of the triggers exist and how many of those that keep the node
// degrees, from one snapshot.
const std::string& GenerationQuery() {
  static const std::string q = [] {
    std::string names;
    for (const auto& [name, _] : Triggers()) names += (names.empty() ? "'" : ", '") + name + "'";
    std::string degrees;
    for (const char* name : NodeDegreeTriggers()) degrees += (degrees.empty() ? "'" : ", '") + std::string(name) + "'";
    return std::string("SELECT (SELECT schema_version FROM pragma_schema_version), (SELECT n FROM ") + kTable +
           " WHERE id = 1), (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (" + names +
           ")), (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (" + degrees + "))";
  }();
  return q;
}

bool CacheableDatabase(const data::Client& db) {
  return db.valid() && db.dialect() == drv::Dialect::SQLite && db.config().driver &&
         // Inside a transaction its own writes move the counter before they
         // are committed (or rolled back): no cache there.
         !dynamic_cast<const data::TxDriver*>(db.config().driver.get());
}

struct Generation {
  int64_t cookie = 0;
  int64_t n = 0;
  bool degrees = false;  // the kept node degrees' triggers were all there (at this cookie)
  bool operator==(const Generation& o) const { return cookie == o.cookie && n == o.n; }
  bool operator<(const Generation& o) const { return cookie != o.cookie ? cookie < o.cookie : n < o.n; }
};

// An estimate of a kept record's memory: the record and its texts.
size_t RecordBytes(const data::EntityBase& r) {
  size_t n = 512;
  for (size_t i = 0; i < r.Desc().fields.size(); ++i) {
    const data::Value v = r.GetField(static_cast<int>(i));
    if (const auto* s = std::get_if<std::string>(&v)) n += s->size();
    if (const auto* j = std::get_if<data::Json>(&v)) n += j->dump().size();
  }
  return n;
}

}  // namespace

struct ReadCache::State {
  explicit State(Generation g) : gen(g) {}
  const Generation gen;

  std::shared_mutex mu;
  std::unordered_map<Uuid, std::vector<Uuid>> memberships;
  std::unordered_map<Uuid, std::optional<ActiveVersionMark>> marks;
  std::unordered_map<Uuid, std::shared_ptr<data::Tenant>> tenants;
  std::unordered_map<Uuid, std::shared_ptr<data::User>> users;
  size_t bytes = 0;

  size_t Entries() const { return memberships.size() + marks.size() + tenants.size() + users.size(); }

  // Makes room for an entry of `size` bytes (everything goes when it is
  // full); false when one entry alone is over the bound. Under `mu`.
  bool Room(size_t size) {
    if (size > kReadCacheMaxBytes) return false;
    if (Entries() + 1 > kReadCacheMaxEntries || bytes + size > kReadCacheMaxBytes) {
      memberships.clear();
      marks.clear();
      tenants.clear();
      users.clear();
      bytes = 0;
    }
    bytes += size;
    return true;
  }
};

namespace {

using StatePtr = std::shared_ptr<ReadCache::State>;

}  // namespace

// The cache of one database (one driver): its current generation, or none
// and when to look again.
struct ReadCache::Slot {
  std::weak_ptr<drv::Driver> driver;
  std::mutex mu;
  StatePtr current;
  std::chrono::steady_clock::time_point next_look{};
};

namespace {

using Slot = ReadCache::Slot;

class Registry {
 public:
  std::shared_ptr<Slot> For(const std::shared_ptr<drv::Driver>& d) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto held = (*it)->driver.lock();
      if (!held) {
        it = slots_.erase(it);
        continue;
      }
      if (held == d) return *it;
      ++it;
    }
    auto s = std::make_shared<Slot>();
    s->driver = d;
    slots_.push_back(s);
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> slots_;  // a few databases per process
};

Registry& Slots() {
  static Registry r;
  return r;
}

// How long a database found without its counter or triggers is left alone.
constexpr auto kLookAgain = std::chrono::seconds(1);

// The database's generation, or none when the counter or a trigger is
// missing (or the statement failed).
std::optional<Generation> ReadGeneration(const Context& ctx, drv::Driver& d) {
  auto r = d.Query(ctx, GenerationQuery(), {});
  if (!r.ok() || r->rows.size() != 1 || r->rows[0].size() != 4) return std::nullopt;
  const auto& row = r->rows[0];
  const auto* cookie = std::get_if<int64_t>(&row[0]);
  const auto* n = std::get_if<int64_t>(&row[1]);
  const auto* triggers = std::get_if<int64_t>(&row[2]);
  const auto* degrees = std::get_if<int64_t>(&row[3]);
  if (!cookie || !n || !triggers || *triggers != static_cast<int64_t>(Triggers().size())) return std::nullopt;
  return Generation{*cookie, *n, degrees && *degrees == static_cast<int64_t>(NodeDegreeTriggers().size())};
}

// Reads the generation and makes it the slot's current one when it is newer;
// the state to keep rows in from here on (none: no cache).
StatePtr Look(const Context& ctx, Slot& slot, drv::Driver& d) {
  auto g = ReadGeneration(ctx, d);
  std::lock_guard<std::mutex> lock(slot.mu);
  if (!g) {
    slot.current.reset();
    slot.next_look = std::chrono::steady_clock::now() + kLookAgain;
    return nullptr;
  }
  if (slot.current && slot.current->gen == *g) return slot.current;
  // A read that saw an older generation than another one racing it keeps
  // nothing.
  if (slot.current && *g < slot.current->gen) return nullptr;
  slot.current = std::make_shared<ReadCache::State>(*g);
  return slot.current;
}

}  // namespace

Error EnsureReadGenerations(const Context& ctx, const data::Client& db) {
  if (!CacheableDatabase(db)) return Error();
  Error e = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    auto& d = *tx.config().driver;
    const std::string table = std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
                              " (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT NULL)";
    for (const std::string& q : {table, std::string("INSERT OR IGNORE INTO ") + kTable + " (id, n) VALUES (1, 0)",
                                 std::string("UPDATE ") + kTable + " SET n = n + 1 WHERE id = 1"}) {
      if (auto r = d.Exec(ctx, q, {}); !r.ok()) return r.error();
    }
    // Made again at every start, so that the watched columns follow the
    // tables (a rebuild of a table by a migration also drops its triggers).
    for (const auto& [name, body] : Triggers()) {
      if (auto r = d.Exec(ctx, "DROP TRIGGER IF EXISTS " + name, {}); !r.ok()) return r.error();
      if (auto r = d.Exec(ctx, "CREATE TRIGGER " + name + " " + body, {}); !r.ok()) return r.error();
    }
    return Error();
  });
  if (e) return Wrap(e, "keeping graph read generations: ");
  auto slot = Slots().For(db.config().driver);
  std::lock_guard<std::mutex> lock(slot->mu);
  slot->current.reset();
  slot->next_look = {};
  return Error();
}

ReadCache::ReadCache(const data::Client& db) : db_(&db) {
  if (!CacheableDatabase(db)) return;
  slot_ = Slots().For(db.config().driver);
  std::lock_guard<std::mutex> lock(slot_->mu);
  if (slot_->current) {
    state_ = slot_->current;
    unverified_ = true;
    use_ = true;
  } else if (std::chrono::steady_clock::now() >= slot_->next_look) {
    look_ = true;
  }
}

void ReadCache::Start(const Context& ctx) {
  if (!look_) return;
  look_ = false;
  // Just read: rows read from here on may be kept, none is there to use.
  state_ = Look(ctx, *slot_, *db_->config().driver);
}

std::optional<int64_t> ReadCache::KeptDegreesCookie() const {
  if (!state_ || !state_->gen.degrees) return std::nullopt;
  return state_->gen.cookie;
}

data::sql::Predicate ReadCache::Unchanged() const {
  const Generation g = state_ ? state_->gen : Generation{-1, -1};
  return [g](data::sql::Selector& s) {
    data::sql::Frag f;
    f.Raw(std::string("(SELECT n FROM ") + kTable + " WHERE id = 1) = ")
        .Arg(g.n)
        .Raw(" AND (SELECT schema_version FROM pragma_schema_version) = ")
        .Arg(g.cookie);
    s.Where(std::move(f));
  };
}

bool ReadCache::Moved(const Context& ctx) {
  if (!unverified_) return false;
  unverified_ = false;
  use_ = false;
  const Generation was = state_->gen;
  state_ = Look(ctx, *slot_, *db_->config().driver);
  return !state_ || !(state_->gen == was);
}

namespace {

// The entry of `key` in one of the state's maps.
template <class M>
std::optional<typename M::mapped_type> FindKept(ReadCache::State& s, M ReadCache::State::*map, const Uuid& key) {
  std::shared_lock lock(s.mu);
  auto it = (s.*map).find(key);
  if (it == (s.*map).end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::vector<Uuid>> ReadCache::Memberships(const Uuid& tenant) {
  if (!use_) return std::nullopt;
  return FindKept(*state_, &State::memberships, tenant);
}

void ReadCache::KeepMemberships(const Uuid& tenant, const std::vector<Uuid>& ids) {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->Room(64 + 16 * ids.size())) state_->memberships[tenant] = ids;
}

std::optional<std::optional<ActiveVersionMark>> ReadCache::ActiveMark(const Uuid& tenant) {
  if (!use_) return std::nullopt;
  return FindKept(*state_, &State::marks, tenant);
}

void ReadCache::KeepActiveMark(const Uuid& tenant, const std::optional<ActiveVersionMark>& mark) {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->Room(96 + (mark ? mark->version.size() : 0))) state_->marks[tenant] = mark;
}

namespace {

// Finds the rows of `ids` in `kept`, reads the rest (one statement) and keeps
// copies of them, bound to no database.
template <class E, class Q>
Result<std::unordered_map<Uuid, std::shared_ptr<E>>> Owners(const Context& ctx, Q query,
                                                            const std::vector<Uuid>& ids, ReadCache::State* state,
                                                            bool use,
                                                            std::unordered_map<Uuid, std::shared_ptr<E>> ReadCache::State::*kept) {
  std::unordered_map<Uuid, std::shared_ptr<E>> out;
  std::vector<Uuid> missing;
  if (use) {
    std::shared_lock lock(state->mu);
    for (const auto& id : ids) {
      auto it = (state->*kept).find(id);
      if (it == (state->*kept).end()) {
        missing.push_back(id);
      } else {
        out.emplace(id, it->second);
      }
    }
  } else {
    missing = ids;
  }
  if (missing.empty()) return out;
  auto rows = query(missing);
  if (!rows.ok()) return rows.error();
  for (auto& r : *rows) {
    if (state) {
      auto copy = std::make_shared<E>(*r);
      copy->set_config(std::shared_ptr<const data::Config>());
      const size_t size = RecordBytes(*copy);
      std::unique_lock lock(state->mu);
      if (state->Room(size)) (state->*kept)[copy->ID] = copy;
    }
    const Uuid id = r->ID;
    out.emplace(id, std::move(r));
  }
  return out;
}

std::vector<Uuid> OwnerKeys(const std::vector<data::GraphNode*>& nodes, int edge) {
  std::vector<Uuid> keys;
  for (const auto* n : nodes) {
    auto k = n->EdgeKey(edge);
    if (k && std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
  }
  return keys;
}

}  // namespace

Error ReadCache::LoadOwners(const Context& ctx, const std::vector<data::GraphNode*>& nodes) {
  for (auto* n : nodes) {
    n->ResetEdge(gn::Org.index);
    n->ResetEdge(gn::CreatedBy.index);
  }
  auto tenants = Owners<data::Tenant>(
      ctx,
      [&](const std::vector<Uuid>& ids) { return db_->Tenant().Query().Where(data::tenant::ID.In(ids)).All(ctx); },
      OwnerKeys(nodes, gn::Org.index), state_.get(), use_, &State::tenants);
  if (!tenants.ok()) return tenants.error();
  auto users = Owners<data::User>(
      ctx, [&](const std::vector<Uuid>& ids) { return db_->User().Query().Where(data::user::ID.In(ids)).All(ctx); },
      OwnerKeys(nodes, gn::CreatedBy.index), state_.get(), use_, &State::users);
  if (!users.ok()) return users.error();
  for (auto* n : nodes) {
    if (auto k = n->EdgeKey(gn::Org.index)) {
      if (auto it = tenants->find(*k); it != tenants->end()) n->AddEdgeValue(gn::Org.index, it->second);
    }
    if (auto k = n->EdgeKey(gn::CreatedBy.index)) {
      if (auto it = users->find(*k); it != users->end()) n->AddEdgeValue(gn::CreatedBy.index, it->second);
    }
  }
  return Error();
}

ReadCacheStats ReadCache::Stats(const data::Client& db) {
  ReadCacheStats out;
  if (!CacheableDatabase(db)) return out;
  auto slot = Slots().For(db.config().driver);
  StatePtr s;
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    s = slot->current;
  }
  if (!s) return out;
  std::shared_lock lock(s->mu);
  return {s->Entries(), s->bytes, true};
}

Result<std::vector<Uuid>> CachedMemberships(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                            ReadCache& cache) {
  if (auto kept = cache.Memberships(tenant)) return std::move(*kept);
  auto ids = consortium::ActiveConsortiumIDs(ctx, db, tenant);
  if (ids.ok()) cache.KeepMemberships(tenant, *ids);
  return ids;
}

Result<std::optional<ActiveVersionMark>> CachedActiveVersionMark(const Context& ctx, const data::Client& db,
                                                                 const Uuid& tenant, ReadCache& cache) {
  if (auto kept = cache.ActiveMark(tenant)) return std::move(*kept);
  auto mark = FindActiveVersionMark(ctx, db, tenant);
  if (mark.ok()) cache.KeepActiveMark(tenant, *mark);
  return mark;
}

}  // namespace nq::graph
