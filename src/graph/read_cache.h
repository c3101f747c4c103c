// Rows that every graph read takes again (the caller's consortium memberships,
// the tenant and creator shown under each node, the tenant's active schema
// version), kept per process on SQLite in one bounded cache (`ReadRowCache`,
// least recently used out first), which serve builds once and hands to the
// routes through Services.
//
// What makes them safe to keep is the read generation the database keeps
// itself (graph/read_generation.h): triggers on the tables each cached read
// declares below bump a counter inside the writing transaction, whoever
// writes. An entry is kept under the generation that was current when (or
// before) it was read, and a read uses it only while it is of the
// generation the read holds, and only when its first statement finds the
// database still at that generation (the check is a condition of that
// statement, so it costs none of its own); when it does not, the read starts
// again with the new generation and fresh rows. A dropped trigger changes the
// schema cookie, and the cache stays off until the triggers are back.
// PostgreSQL keeps no rows.
#pragma once

#include "core/mutex.h"
#include "core/context.h"
#include "core/error.h"
#include "core/lru_cache.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/sql/builder.h"
#include "graph/memberships.h"
#include "graph/read_generation.h"
#include "graph/schema_store.h"
#include "graph/visibility.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nq::graph {

// The default bound of the rows cache (`--graph-read-cache-mb`).
inline constexpr size_t kReadCacheDefaultBytes = size_t{8} << 20;

// The rows cache of one database. Thread-safe.
class ReadRowCache {
 public:
  explicit ReadRowCache(size_t max_bytes = kReadCacheDefaultBytes);

  // What a cached read keeps, under the kind of its read and its key.
  enum class Kind : uint8_t { kMemberships, kActiveMark, kTenant, kUser };
  struct Key {
    Kind kind;
    Uuid id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<Uuid>()(k.id) * 31 + static_cast<size_t>(k.kind); }
  };
  struct Entry {
    ReadGeneration gen;
    std::shared_ptr<void> value;
  };

  LruCacheStats Stats() const { return rows_.Stats(); }
  // The counters as Prometheus text (nq_graph_read_cache_*).
  void WriteMetrics(std::string& out) const;

  // The generation reads take up, when one is current, for `db` (a cache
  // serves the first database it is used with, and no other).
  struct Slot;
  std::shared_ptr<Slot> SlotFor(const data::Client& db);

  LruCache<Key, Entry, KeyHash>& rows() { return rows_; }

 private:
  LruCache<Key, Entry, KeyHash> rows_;
  nq::Mutex mu_;
  std::shared_ptr<Slot> slot_ GUARDED_BY(mu_);
};

// One read's handle on the rows cache of its database.
class ReadCache {
 public:
  // The database's current generation, if any (no statement). Without a
  // cache (or on PostgreSQL, or in a transaction) it keeps nothing.
  ReadCache(ReadRowCache* rows, const data::Client& db);
  // A handle that never caches.
  ReadCache() = default;
  // Reads the generation first (one statement) when the database has no
  // current one yet; rows read afterwards are kept, none is used.
  void Start(const Context& ctx);

  bool active() const { return gen_.has_value(); }
  // Whether kept rows were used that the next statement must vouch for.
  bool unverified() const { return unverified_; }
  // A condition that holds only while the database is at this handle's
  // generation: added to the read's first statement when unverified().
  data::sql::Predicate Unchanged() const;
  // After that statement came back: its rows vouch for what was used.
  void Verified() { unverified_ = false; }
  // Reads the database's generation (one statement) after the first statement
  // gave nothing; true when it moved on (or the cache went off), so the read
  // must start again with fresh rows.
  bool Moved(const Context& ctx);

  // The schema cookie of this handle's generation when the triggers that keep
  // the node degrees were all in place at it: a statement may use the kept
  // degrees while the database is still at that cookie.
  std::optional<int64_t> KeptDegreesCookie() const;

  // The tenant's active consortium memberships.
  std::optional<std::vector<Uuid>> Memberships(const Uuid& tenant);
  void KeepMemberships(const Uuid& tenant, const std::vector<Uuid>& ids);
  // The tenant's active version mark (an empty optional: none).
  std::optional<std::optional<ActiveVersionMark>> ActiveMark(const Uuid& tenant);
  void KeepActiveMark(const Uuid& tenant, const std::optional<ActiveVersionMark>& mark);
  // Sets each node's tenant and creator edges as an eager load of them would:
  // from the cache, reading (and keeping) those it lacks in one statement
  // each. Without a cache it reads them all.
  Error LoadOwners(const Context& ctx, const std::vector<data::GraphNode*>& nodes);

 private:
  std::shared_ptr<void> Find(ReadRowCache::Kind kind, const Uuid& id);
  void Keep(ReadRowCache::Kind kind, const Uuid& id, std::shared_ptr<void> value, size_t size);
  template <class E, class Q>
  Result<std::unordered_map<Uuid, std::shared_ptr<E>>> Owners(const Context& ctx, ReadRowCache::Kind kind, Q query,
                                                              const std::vector<Uuid>& ids, bool local_copies);

  const data::Client* db_ = nullptr;
  ReadRowCache* rows_ = nullptr;
  std::shared_ptr<ReadRowCache::Slot> slot_;  // the database's generation
  std::optional<ReadGeneration> gen_;         // the generation rows are kept under
  bool use_ = false;                          // whether kept rows may be used
  bool unverified_ = false;                   // used, and not yet vouched for
  bool look_ = false;                         // Start reads the generation
};

// The reads whose rows are kept, each with the tables its statements read
// (a test runs each and compares the tables SQLite sees it read). The read
// generation's triggers watch exactly these tables.
const std::vector<CachedRead>& CachedReads();

// The caller's consortium memberships, from the cache when it holds them
// (then the cache is unverified until the next statement checks it), else
// by `members`.
Result<std::vector<Uuid>> CachedMemberships(const Context& ctx, const data::Client& db, const Memberships& members,
                                            const Uuid& tenant, ReadCache& cache);

// The tenant's active version mark through the cache.
Result<std::optional<ActiveVersionMark>> CachedActiveVersionMark(const Context& ctx, const data::Client& db,
                                                                 const Uuid& tenant, ReadCache& cache);

// Runs `read(viewer, cache)` for a caller of `tenant` with `clearance`. The
// viewer's memberships may come from the cache (else from `members`); `read` adds the cache's
// Unchanged() to its first statement while the cache is unverified and calls
// Verified() once that statement gave rows. When it gave none (or failed) and
// the generation has moved on since, `read` runs again with fresh rows. A
// failure to read the memberships leaves the viewer without any, as before.
template <class F>
auto ReadAsViewer(const Context& ctx, const data::Client& db, ReadRowCache* rows, const Memberships& members,
                  const Uuid& tenant, const std::string& clearance, F read) {
  ReadCache cache(rows, db);
  cache.Start(ctx);
  Viewer v{tenant, {}, clearance};
  if (auto ids = CachedMemberships(ctx, db, members, tenant, cache); ids.ok()) v.consortia = std::move(*ids);
  auto r = read(static_cast<const Viewer&>(v), cache);
  if (cache.Moved(ctx)) {
    v.consortia.clear();
    if (auto ids = CachedMemberships(ctx, db, members, tenant, cache); ids.ok()) v.consortia = std::move(*ids);
    r = read(static_cast<const Viewer&>(v), cache);
  }
  return std::make_pair(std::move(v), std::move(r));
}

}  // namespace nq::graph
