#include "graph/read_cache.h"

#include "core/mutex.h"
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

constexpr const char* kAnswerTable = "graph_answer_generation";

// The tables whose rows kept answers show beyond those above: a change of
// any of their columns can change an answer.
const std::vector<const data::EntityDesc*>& AnswerSources() {
  static const std::vector<const data::EntityDesc*> sources = [] {
    std::vector<const data::EntityDesc*> out;
    for (const char* name : {"GraphNode", "GraphEdge", "Consortium"}) out.push_back(data::EntityByName(name));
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

std::string Bump(const char* table) {
  return std::string(" BEGIN UPDATE ") + table + " SET n = n + 1 WHERE id = 1; END";
}

std::vector<std::pair<std::string, std::string>> Triggers() {
  const std::string bump = Bump(kTable);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* d : Sources()) {
    const std::string table = data::sql::Quote(d->table);
    out.emplace_back(TriggerName(*d, "ai"), "AFTER INSERT ON " + table + bump);
    out.emplace_back(TriggerName(*d, "au"), "AFTER UPDATE OF " + WatchedColumns(*d) + " ON " + table + bump);
    out.emplace_back(TriggerName(*d, "ad"), "AFTER DELETE ON " + table + bump);
  }
  return out;
}

// Those of the answers' own counter: every write of the graph's tables.
std::vector<std::pair<std::string, std::string>> AnswerTriggers() {
  const std::string bump = Bump(kAnswerTable);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* d : AnswerSources()) {
    const std::string table = data::sql::Quote(d->table);
    const std::string name = "graph_answer_gen_" + d->table + "_";
    out.emplace_back(name + "ai", "AFTER INSERT ON " + table + bump);
    out.emplace_back(name + "au", "AFTER UPDATE ON " + table + bump);
    out.emplace_back(name + "ad", "AFTER DELETE ON " + table + bump);
  }
  return out;
}

// The quoted names of a list of triggers, for an IN list.
template <class List, class NameOf>
std::string NameList(const List& triggers, NameOf name_of) {
  std::string names;
  for (const auto& t : triggers) names += (names.empty() ? "'" : ", '") + std::string(name_of(t)) + "'";
  return names;
}

std::string NameList(const std::vector<std::pair<std::string, std::string>>& triggers) {
  return NameList(triggers, [](const auto& t) { return t.first; });
}

// The statement that reads the generation: the schema cookie, the counter,
// how many of the triggers exist and how many of those that keep the node
// degrees, from one snapshot.
const std::string& GenerationQuery() {
  static const std::string q = [] {
    const std::string degrees = NameList(NodeDegreeTriggers(), [](const char* name) { return name; });
    const std::string count = "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (";
    return std::string("SELECT (SELECT schema_version FROM pragma_schema_version), (SELECT n FROM ") + kTable +
           " WHERE id = 1), " + count + NameList(Triggers()) + ")), " + count + degrees + ")), (SELECT n FROM " +
           kAnswerTable + " WHERE id = 1), " + count + NameList(AnswerTriggers()) + "))";
  }();
  return q;
}

// The answers' generation alone: what every use of a kept answer reads.
const std::string& AnswerGenerationQuery() {
  static const std::string q = std::string("SELECT (SELECT schema_version FROM pragma_schema_version), (SELECT n FROM ") +
                               kTable + " WHERE id = 1), (SELECT n FROM " + kAnswerTable + " WHERE id = 1)";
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
  // The answers' counter, when it and its triggers were all there.
  std::optional<int64_t> answers;
  bool operator==(const Generation& o) const { return cookie == o.cookie && n == o.n; }
  bool operator<(const Generation& o) const { return cookie != o.cookie ? cookie < o.cookie : n < o.n; }
};

// Where kept answers are: the schema cookie and both counters.
struct AnswerGeneration {
  int64_t cookie = 0;
  int64_t n = 0;
  int64_t answers = 0;
  auto operator<=>(const AnswerGeneration&) const = default;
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

  nq::SharedMutex mu;
  std::unordered_map<Uuid, std::vector<Uuid>> memberships GUARDED_BY(mu);
  std::unordered_map<Uuid, std::optional<ActiveVersionMark>> marks GUARDED_BY(mu);
  std::unordered_map<Uuid, std::shared_ptr<data::Tenant>> tenants GUARDED_BY(mu);
  std::unordered_map<Uuid, std::shared_ptr<data::User>> users GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;

  size_t Entries() const REQUIRES_SHARED(mu) { return memberships.size() + marks.size() + tenants.size() + users.size(); }

  // Makes room for an entry of `size` bytes (everything goes when it is
  // full); false when one entry alone is over the bound. Under `mu`.
  bool Room(size_t size) REQUIRES(mu) {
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
  nq::Mutex mu;
  StatePtr current GUARDED_BY(mu);
  std::chrono::steady_clock::time_point next_look GUARDED_BY(mu){};
  // The kept answers, the schema cookie at which every trigger was last
  // counted, and when to count them again after some were missing.
  std::shared_ptr<AnswerCache::State> answers GUARDED_BY(mu);
  std::optional<int64_t> counted_cookie GUARDED_BY(mu);
  std::chrono::steady_clock::time_point next_count GUARDED_BY(mu){};
};

namespace {

using Slot = ReadCache::Slot;

class Registry {
 public:
  std::shared_ptr<Slot> For(const std::shared_ptr<drv::Driver>& d) {
    nq::MutexLock lock(mu_);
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
  nq::Mutex mu_;
  std::vector<std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);  // a few databases per process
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
  if (!r.ok() || r->rows.size() != 1 || r->rows[0].size() != 6) return std::nullopt;
  const auto& row = r->rows[0];
  const auto* cookie = std::get_if<int64_t>(&row[0]);
  const auto* n = std::get_if<int64_t>(&row[1]);
  const auto* triggers = std::get_if<int64_t>(&row[2]);
  const auto* degrees = std::get_if<int64_t>(&row[3]);
  const auto* answers = std::get_if<int64_t>(&row[4]);
  const auto* answer_triggers = std::get_if<int64_t>(&row[5]);
  if (!cookie || !n || !triggers || *triggers != static_cast<int64_t>(Triggers().size())) return std::nullopt;
  Generation g{*cookie, *n, degrees && *degrees == static_cast<int64_t>(NodeDegreeTriggers().size()), std::nullopt};
  if (answers && answer_triggers && *answer_triggers == static_cast<int64_t>(AnswerTriggers().size())) {
    g.answers = *answers;
  }
  return g;
}

// Reads the generation and makes it the slot's current one when it is newer;
// the state to keep rows in from here on (none: no cache).
StatePtr Look(const Context& ctx, Slot& slot, drv::Driver& d) {
  auto g = ReadGeneration(ctx, d);
  nq::MutexLock lock(slot.mu);
  if (g && g->answers) slot.counted_cookie = g->cookie;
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
    for (const char* counter : {kTable, kAnswerTable}) {
      const std::string table = std::string("CREATE TABLE IF NOT EXISTS ") + counter +
                                " (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT NULL)";
      for (const std::string& q : {table, std::string("INSERT OR IGNORE INTO ") + counter + " (id, n) VALUES (1, 0)",
                                   std::string("UPDATE ") + counter + " SET n = n + 1 WHERE id = 1"}) {
        if (auto r = d.Exec(ctx, q, {}); !r.ok()) return r.error();
      }
    }
    // Made again at every start, so that the watched columns follow the
    // tables (a rebuild of a table by a migration also drops its triggers).
    for (const auto& triggers : {Triggers(), AnswerTriggers()}) {
      for (const auto& [name, body] : triggers) {
        if (auto r = d.Exec(ctx, "DROP TRIGGER IF EXISTS " + name, {}); !r.ok()) return r.error();
        if (auto r = d.Exec(ctx, "CREATE TRIGGER " + name + " " + body, {}); !r.ok()) return r.error();
      }
    }
    return Error();
  });
  if (e) return Wrap(e, "keeping graph read generations: ");
  auto slot = Slots().For(db.config().driver);
  nq::MutexLock lock(slot->mu);
  slot->current.reset();
  slot->next_look = {};
  slot->answers.reset();
  slot->counted_cookie.reset();
  slot->next_count = {};
  return Error();
}

ReadCache::ReadCache(const data::Client& db) : db_(&db) {
  if (!CacheableDatabase(db)) return;
  slot_ = Slots().For(db.config().driver);
  nq::MutexLock lock(slot_->mu);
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
  const Generation g = state_ ? state_->gen : Generation{-1, -1, false, std::nullopt};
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
  nq::ReaderLock lock(s.mu);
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
  nq::WriterLock lock(state_->mu);
  if (state_->Room(64 + 16 * ids.size())) state_->memberships[tenant] = ids;
}

std::optional<std::optional<ActiveVersionMark>> ReadCache::ActiveMark(const Uuid& tenant) {
  if (!use_) return std::nullopt;
  return FindKept(*state_, &State::marks, tenant);
}

void ReadCache::KeepActiveMark(const Uuid& tenant, const std::optional<ActiveVersionMark>& mark) {
  if (!state_) return;
  nq::WriterLock lock(state_->mu);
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
    nq::ReaderLock lock(state->mu);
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
      nq::WriterLock lock(state->mu);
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

struct AnswerCache::State {
  explicit State(AnswerGeneration g) : gen(g) {}
  const AnswerGeneration gen;

  nq::SharedMutex mu;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> answers GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;
};

AnswerCache::AnswerCache(const data::Client& db) : db_(&db) {
  if (CacheableDatabase(db)) slot_ = Slots().For(db.config().driver);
}

namespace {

// Counts the triggers again (the whole generation statement) after the schema
// changed: the state to keep answers in at the generation it read, or none
// while any trigger is missing.
std::shared_ptr<AnswerCache::State> Recount(const Context& ctx, Slot& slot, drv::Driver& d) {
  auto full = ReadGeneration(ctx, d);
  nq::MutexLock lock(slot.mu);
  if (!full || !full->answers) {
    slot.counted_cookie.reset();
    slot.answers.reset();
    return nullptr;
  }
  slot.counted_cookie = full->cookie;
  slot.next_count = {};
  const AnswerGeneration counted{full->cookie, full->n, *full->answers};
  if (!slot.answers || slot.answers->gen < counted) slot.answers = std::make_shared<AnswerCache::State>(counted);
  return slot.answers->gen == counted ? slot.answers : nullptr;
}

}  // namespace

std::shared_ptr<const std::string> AnswerCache::Find(const Context& ctx, const std::string& key) {
  state_.reset();
  if (!slot_) return nullptr;
  drv::Driver& d = *db_->config().driver;
  auto r = d.Query(ctx, AnswerGenerationQuery(), {});
  if (!r.ok() || r->rows.size() != 1 || r->rows[0].size() != 3) return nullptr;
  const auto& row = r->rows[0];
  const auto* cookie = std::get_if<int64_t>(&row[0]);
  const auto* n = std::get_if<int64_t>(&row[1]);
  const auto* answers = std::get_if<int64_t>(&row[2]);
  if (!cookie || !n || !answers) return nullptr;
  const AnswerGeneration g{*cookie, *n, *answers};
  nq::MutexLock lock(slot_->mu);
  if (slot_->counted_cookie != g.cookie) {
    // The schema changed since the triggers were counted: count them again
    // (at most once a second while some are missing).
    const auto now = std::chrono::steady_clock::now();
    if (now < slot_->next_count) return nullptr;
    slot_->next_count = now + kLookAgain;
    lock.Unlock();
    state_ = Recount(ctx, *slot_, d);
    return nullptr;
  }
  if (!slot_->answers || slot_->answers->gen < g) {
    slot_->answers = std::make_shared<State>(g);
    state_ = slot_->answers;
    return nullptr;
  }
  // A read that saw an older generation than another one racing it keeps
  // nothing.
  if (!(slot_->answers->gen == g)) return nullptr;
  state_ = slot_->answers;
  lock.Unlock();
  nq::ReaderLock kept(state_->mu);
  auto it = state_->answers.find(key);
  return it == state_->answers.end() ? nullptr : it->second;
}

void AnswerCache::Keep(const std::string& key, const std::string& answer) {
  if (!state_) return;
  const size_t size = 128 + key.size() + answer.size();
  if (size > kAnswerCacheMaxAnswer) return;
  auto text = std::make_shared<const std::string>(answer);
  nq::WriterLock lock(state_->mu);
  auto& kept = state_->answers;
  if (auto it = kept.find(key); it != kept.end()) {
    state_->bytes -= 128 + key.size() + it->second->size();
    kept.erase(it);
  }
  if (kept.size() + 1 > kAnswerCacheMaxEntries || state_->bytes + size > kAnswerCacheMaxBytes) {
    kept.clear();
    state_->bytes = 0;
  }
  kept.emplace(key, std::move(text));
  state_->bytes += size;
}

ReadCacheStats AnswerCache::Stats(const data::Client& db) {
  ReadCacheStats out;
  if (!CacheableDatabase(db)) return out;
  auto slot = Slots().For(db.config().driver);
  std::shared_ptr<State> s;
  {
    nq::MutexLock lock(slot->mu);
    s = slot->answers;
  }
  if (!s) return out;
  nq::ReaderLock lock(s->mu);
  return {s->answers.size(), s->bytes, true};
}

ReadCacheStats ReadCache::Stats(const data::Client& db) {
  ReadCacheStats out;
  if (!CacheableDatabase(db)) return out;
  auto slot = Slots().For(db.config().driver);
  StatePtr s;
  {
    nq::MutexLock lock(slot->mu);
    s = slot->current;
  }
  if (!s) return out;
  nq::ReaderLock lock(s->mu);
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
