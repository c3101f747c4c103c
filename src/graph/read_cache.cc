/*
 * Keeps rows that graph reads repeat, and lets a read use them only under the generation they were
 * stored with. A ReadCache takes the current generation from the Slot shared through ReadRowCache,
 * or has Start read it from the database. Find then serves matching rows and Keep stores fresh
 * ones. A handle that began with a current generation is unverified until its first statement
 * confirms it; otherwise Moved reads the generation again and says whether to start over. The
 * Cached functions and LoadOwners try the cache first and fall back to the database.
 */
#include "graph/read_cache.h"
#include "core/mutex.h"

#include "core/metrics.h"
#include "data/driver/driver.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/node_degrees.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace nq::graph {

namespace {

namespace drv = data::driver;
namespace gn = data::graphnode;
using RowKind = ReadRowCache::Kind;

// How long a database found without its counter or triggers is left alone.
constexpr auto kLookForRowsAgain = std::chrono::seconds(1);

// An estimate of a kept record's memory: the record and its texts.
size_t RecordBytes(const data::EntityBase& r) {
  // A flat allowance plus the lengths of text and JSON fields: a 20-byte string and JSON that
  // dumps to 30 bytes give 562. Each JSON field is serialized to measure it.
  size_t n = 512;
  for (size_t i = 0; i < r.Desc().fields.size(); ++i) {
    const data::Value v = r.GetField(static_cast<int>(i));
    if (const auto* s = std::get_if<std::string>(&v)) n += s->size();
    if (const auto* j = std::get_if<data::Json>(&v)) n += j->dump().size();
  }
  return n;
}

}  // namespace

// A statement behind one of these reads that gains a table needs it listed here too; otherwise
// writes to that table would not move the generation, and stale rows would still match.
const std::vector<CachedRead>& CachedReads() {
  // Each read's statements (CachedMemberships, CachedActiveVersionMark and
  // the two owner reads of LoadOwners) read these tables and no other.
  static const std::vector<CachedRead> reads = {
      {"memberships", {"consortium_memberships"}},
      {"active version", {"graph_schemas", "graph_schema_versions"}},
      {"owners", {"tenants", "users"}},
  };
  return reads;
}

// The generation of one database: the current one, or none and when to look
// again.
struct ReadRowCache::Slot {
  // Weak, so the cache does not keep a closed database's driver alive.
  std::weak_ptr<drv::Driver> driver;
  nq::Mutex mu;
  std::optional<ReadGeneration> current GUARDED_BY(mu);
  std::chrono::steady_clock::time_point next_look GUARDED_BY(mu){};
};

ReadRowCache::ReadRowCache(size_t max_bytes) : rows_(max_bytes) {}

std::shared_ptr<ReadRowCache::Slot> ReadRowCache::SlotFor(const data::Client& db) {
  nq::MutexLock lock(mu_);
  if (!slot_) {
    slot_ = std::make_shared<Slot>();
    slot_->driver = db.config().driver;
    return slot_;
  }
  // Once the first driver is gone, lock() gives null and a later database gets no slot, even if
  // its driver is allocated at the same address.
  auto held = slot_->driver.lock();
  return held == db.config().driver ? slot_ : nullptr;
}

void ReadRowCache::WriteMetrics(std::string& out) const {
  const LruCacheStats st = Stats();
  metrics::WriteFamily(out, "nq_graph_read_cache_bytes", "gauge", "Estimated bytes of rows kept by the graph read cache.",
         static_cast<double>(st.bytes));
  metrics::WriteFamily(out, "nq_graph_read_cache_entries", "gauge", "Rows kept by the graph read cache.", static_cast<double>(st.entries));
  metrics::WriteFamily(out, "nq_graph_read_cache_evictions_total", "counter", "Rows the graph read cache evicted to make room.",
         static_cast<double>(st.evictions));
  metrics::WriteFamily(out, "nq_graph_read_cache_hits_total", "counter", "Graph read cache lookups that found a row.",
         static_cast<double>(st.hits));
  metrics::WriteFamily(out, "nq_graph_read_cache_max_bytes", "gauge", "The graph read cache's bound in bytes.",
         static_cast<double>(st.max_bytes));
  metrics::WriteFamily(out, "nq_graph_read_cache_misses_total", "counter", "Graph read cache lookups that found none (or a stale row).",
         static_cast<double>(st.misses));
}

namespace {

// Reads the generation and makes it the slot's current one when it is newer;
// the generation to keep rows under from here on (none: no cache).
std::optional<ReadGeneration> Look(const Context& ctx, ReadRowCache::Slot& slot, const data::Client& db) {
  // The statement runs before the lock is taken, so other readers of the slot do not wait on the
  // database. The price is that results may arrive out of order, which the comparisons below
  // settle.
  auto g = ReadRowsGeneration(ctx, db);
  nq::MutexLock lock(slot.mu);
  // Clearing the current generation turns the cache off for new handles, and the delay keeps each
  // of them from repeating a failed look for the next second.
  if (!g) {
    slot.current.reset();
    slot.next_look = std::chrono::steady_clock::now() + kLookForRowsAgain;
    return std::nullopt;
  }
  if (slot.current && *slot.current == *g) return g;
  // A read that saw an older generation than another one racing it keeps
  // nothing.
  if (slot.current && *g < *slot.current) return std::nullopt;
  slot.current = g;
  return g;
}

}  // namespace

// An early return leaves the defaults, a handle that neither finds nor keeps rows. Otherwise a
// current generation makes kept rows usable at once, and with none the handle may only look for
// one in Start, if the delay has passed.
ReadCache::ReadCache(ReadRowCache* rows, const data::Client& db) : db_(&db) {
  if (!rows || !CacheableDatabase(db)) return;
  slot_ = rows->SlotFor(db);
  if (!slot_) return;
  rows_ = rows;
  nq::MutexLock lock(slot_->mu);
  if (slot_->current) {
    gen_ = slot_->current;
    // Set along with gen_, so an unverified handle has a generation; Moved relies on this when it
    // dereferences gen_.
    unverified_ = true;
    use_ = true;
  } else if (std::chrono::steady_clock::now() >= slot_->next_look) {
    look_ = true;
  }
}

// Must run before the rows are read, so that they are stored under a generation no newer than
// themselves. Look may still give none, and the handle then keeps nothing.
void ReadCache::Start(const Context& ctx) {
  if (!look_) return;
  look_ = false;
  // Just read: rows read from here on may be kept, none is there to use.
  gen_ = Look(ctx, *slot_, *db_);
}

std::optional<int64_t> ReadCache::KeptDegreesCookie() const {
  if (!gen_ || !gen_->degrees) return std::nullopt;
  return gen_->cookie;
}

data::sql::Predicate ReadCache::Unchanged() const {
  return AtReadGeneration(gen_ ? *gen_ : ReadGeneration{-1, -1, false});
}

// Acts once per handle: a verified handle, or a second call, returns false without a statement.
// Kept rows stay off afterwards, so a repeated read takes everything from the database and stores
// it under the new generation.
bool ReadCache::Moved(const Context& ctx) {
  if (!unverified_) return false;
  unverified_ = false;
  use_ = false;
  const ReadGeneration was = *gen_;
  gen_ = Look(ctx, *slot_, *db_);
  // The same generation means the first statement's empty result was genuine and need not be
  // repeated.
  return !gen_ || !(*gen_ == was);
}

// The value comes back untyped, so the caller must cast it to the type stored under that kind. An
// entry of another generation counts as not found.
std::shared_ptr<void> ReadCache::Find(RowKind kind, const Uuid& id) {
  if (!use_) return nullptr;
  const ReadGeneration g = *gen_;
  auto e = rows_->rows().Find({kind, id}, [&](const ReadRowCache::Entry& e) { return e.gen == g; });
  return e ? e->value : nullptr;
}

// Stores under the generation held since before the row was read. If a write moves the counter
// from 7 to 8 in between, the row is filed under 7 and readers at 8 pass it over.
void ReadCache::Keep(RowKind kind, const Uuid& id, std::shared_ptr<void> value, size_t size) {
  if (!gen_) return;
  rows_->rows().Put({kind, id}, {*gen_, std::move(value)}, size);
}

std::optional<std::vector<Uuid>> ReadCache::Memberships(const Uuid& tenant) {
  auto kept = Find(RowKind::kMemberships, tenant);
  if (!kept) return std::nullopt;
  return *std::static_pointer_cast<std::vector<Uuid>>(kept);
}

void ReadCache::KeepMemberships(const Uuid& tenant, const std::vector<Uuid>& ids) {
  // Keep makes the same test, but here it also saves copying the list for nothing.
  if (!gen_) return;
  Keep(RowKind::kMemberships, tenant, std::make_shared<std::vector<Uuid>>(ids), 64 + 16 * ids.size());
}

// The outer optional says whether anything is kept; the inner one, when empty, is the kept answer
// that the tenant has no active version.
std::optional<std::optional<ActiveVersionMark>> ReadCache::ActiveMark(const Uuid& tenant) {
  auto kept = Find(RowKind::kActiveMark, tenant);
  if (!kept) return std::nullopt;
  return *std::static_pointer_cast<std::optional<ActiveVersionMark>>(kept);
}

void ReadCache::KeepActiveMark(const Uuid& tenant, const std::optional<ActiveVersionMark>& mark) {
  if (!gen_) return;
  Keep(RowKind::kActiveMark, tenant, std::make_shared<std::optional<ActiveVersionMark>>(mark),
       96 + (mark ? mark->version.size() : 0));
}

namespace {

// Distinct keys in the order first seen; nodes without one are skipped. The linear search suits
// lists with few different owners.
std::vector<Uuid> OwnerKeys(const std::vector<data::GraphNode*>& nodes, int edge) {
  std::vector<Uuid> keys;
  for (const auto* n : nodes) {
    auto k = n->EdgeKey(edge);
    if (k && std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
  }
  return keys;
}

}  // namespace

// Finds the rows of `ids` in the cache, reads the rest (one statement) and
// keeps copies of them, bound to no database.
template <class E, class Q>
Result<std::unordered_map<Uuid, std::shared_ptr<E>>> ReadCache::Owners(const Context& ctx, RowKind kind, Q query,
                                                                        const std::vector<Uuid>& ids,
                                                                        bool local_copies) {
  std::unordered_map<Uuid, std::shared_ptr<E>> out;
  std::vector<Uuid> missing;
  for (const auto& id : ids) {
    if (auto kept = Find(kind, id)) {
      // A row under many nodes (the tenant and creator of a list page) is
      // this read's own copy: every node holding the one kept row would
      // count its references on a cache line that all readers share.
      out.emplace(id, local_copies ? std::make_shared<E>(*std::static_pointer_cast<E>(kept))
                                   : std::static_pointer_cast<E>(kept));
    } else {
      missing.push_back(id);
    }
  }
  // With every id found, or no ids at all, no statement runs.
  if (missing.empty()) return out;
  auto rows = query(missing);
  if (!rows.ok()) return rows.error();
  for (auto& r : *rows) {
    if (gen_) {
      auto copy = std::make_shared<E>(*r);
      // Without this the kept copy would hold on to the configuration of the client that read it,
      // for as long as it stays in the cache.
      copy->set_config(std::shared_ptr<const data::Config>());
      // Size and id are taken first because the Keep call moves copy away; the id of r is likewise
      // read before r is moved.
      const size_t size = RecordBytes(*copy);
      const Uuid id = copy->ID;
      Keep(kind, id, std::move(copy), size);
    }
    const Uuid id = r->ID;
    out.emplace(id, std::move(r));
  }
  return out;
}

Error ReadCache::LoadOwners(const Context& ctx, const std::vector<data::GraphNode*>& nodes) {
  // Clears edges from an earlier load, so a node whose owner row is not found ends with none
  // rather than an old one. After an error the edges stay cleared.
  for (auto* n : nodes) {
    n->ResetEdge(gn::Org.index);
    n->ResetEdge(gn::CreatedBy.index);
  }
  // With 50 nodes of one tenant, all 50 share a single private copy. A lone node gets the kept
  // record itself, which other reads may share, so it must not be changed through the edge.
  auto tenants = Owners<data::Tenant>(
      ctx, RowKind::kTenant,
      [&](const std::vector<Uuid>& ids) { return db_->Tenant().Query().Where(data::tenant::ID.In(ids)).All(ctx); },
      OwnerKeys(nodes, gn::Org.index), nodes.size() > 1);
  if (!tenants.ok()) return tenants.error();
  auto users = Owners<data::User>(
      ctx, RowKind::kUser,
      [&](const std::vector<Uuid>& ids) { return db_->User().Query().Where(data::user::ID.In(ids)).All(ctx); },
      OwnerKeys(nodes, gn::CreatedBy.index), nodes.size() > 1);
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

Result<std::vector<Uuid>> CachedMemberships(const Context& ctx, const data::Client& db, const Memberships& members,
                                            const Uuid& tenant, ReadCache& cache) {
  if (auto kept = cache.Memberships(tenant)) return std::move(*kept);
  auto ids = members.ActiveConsortia(ctx, db, tenant);
  // Failures are not kept, so the next read asks again; an empty list is a valid answer and is
  // kept.
  if (ids.ok()) cache.KeepMemberships(tenant, *ids);
  return ids;
}

Result<std::optional<ActiveVersionMark>> CachedActiveVersionMark(const Context& ctx, const data::Client& db,
                                                                 const Uuid& tenant, ReadCache& cache) {
  if (auto kept = cache.ActiveMark(tenant)) return std::move(*kept);
  auto mark = FindActiveVersionMark(ctx, db, tenant);
  // A successful answer of no active version is kept too, which spares such tenants the statement
  // on later reads.
  if (mark.ok()) cache.KeepActiveMark(tenant, *mark);
  return mark;
}

}  // namespace nq::graph
