// Rows that every graph read takes again (the caller's consortium memberships,
// the tenant and creator shown under each node, the tenant's active schema
// version), kept per process on SQLite.
//
// What makes them safe to keep is a change counter that the database keeps
// itself: triggers on the tables those rows come from bump one row of
// graph_read_generation inside the writing transaction, whoever writes
// (another connection or process, raw SQL). The cache holds one generation at
// a time: the counter and SQLite's schema cookie as one statement read them
// while every trigger was in place. A row is kept under the generation that
// was current when (or before) it was read, and a read uses kept rows only
// when its first statement finds the database still at that generation (the
// check is a condition of that statement, so it costs none of its own); when
// it does not, the read starts again with the new generation and fresh rows.
// A dropped trigger changes the cookie, and the cache stays off until the
// triggers are back. PostgreSQL keeps no cache.
//
// Whole answers of graph reads are kept beside them (AnswerCache), under a
// second counter (graph_answer_generation) that triggers on the graph's own
// tables bump: an answer is used only while the schema cookie and both
// counters are where they were when it was made, which every use reads.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/sql/builder.h"
#include "graph/schema_store.h"
#include "graph/visibility.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nq::graph {

// Creates the counter and its triggers (again, so their column lists follow
// the schema) and moves the counter on; SQLite only. Runs after the schema is
// in place, as the kept node counts do.
Error EnsureReadGenerations(const Context& ctx, const data::Client& db);

// The bounds of one database's cache.
inline constexpr size_t kReadCacheMaxEntries = 4096;
inline constexpr size_t kReadCacheMaxBytes = size_t{8} << 20;

struct ReadCacheStats {
  size_t entries = 0;
  size_t bytes = 0;
  bool active = false;
};

// One read's handle on the cache of its database.
class ReadCache {
 public:
  // The database's current generation, if any (no statement).
  explicit ReadCache(const data::Client& db);
  // A handle that never caches.
  ReadCache() = default;
  // Reads the generation first (one statement) when the database has no
  // current one yet; rows read afterwards are kept, none is used.
  void Start(const Context& ctx);

  struct State;
  struct Slot;

  bool active() const { return state_ != nullptr; }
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

  // For tests: the cache of `db`.
  static ReadCacheStats Stats(const data::Client& db);

 private:
  const data::Client* db_ = nullptr;
  std::shared_ptr<Slot> slot_;    // the database's cache, looked up once
  std::shared_ptr<State> state_;  // where rows are kept
  bool use_ = false;               // whether kept rows may be used
  bool unverified_ = false;        // used, and not yet vouched for
  bool look_ = false;              // Start reads the generation
};

// The bounds of one database's kept answers.
inline constexpr size_t kAnswerCacheMaxEntries = 1024;
inline constexpr size_t kAnswerCacheMaxBytes = size_t{32} << 20;
inline constexpr size_t kAnswerCacheMaxAnswer = kAnswerCacheMaxBytes / 4;

// One read's handle on the kept answers of its database: texts of whole
// answers under keys the caller makes of everything the answer depends on
// besides the database (the route, its arguments, the caller's tenant and
// clearance, the context's draft mark).
class AnswerCache {
 public:
  // No statement.
  explicit AnswerCache(const data::Client& db);

  // Reads the database's generation (one small statement) and gives the
  // answer kept for `key` at it, if any. When the schema changed since the
  // triggers were last counted it counts them first (and keeps nothing
  // while one is missing).
  std::shared_ptr<const std::string> Find(const Context& ctx, const std::string& key);
  // Keeps `answer` for `key` under the generation the last Find read: it was
  // made after that read, so it shows at least that generation's rows.
  // Nothing (and no copy) when Find read none or the answer alone is over
  // the bound.
  void Keep(const std::string& key, const std::string& answer);

  struct State;

  // For tests: the kept answers of `db`.
  static ReadCacheStats Stats(const data::Client& db);

 private:
  const data::Client* db_ = nullptr;
  std::shared_ptr<ReadCache::Slot> slot_;  // the database's cache, looked up once
  std::shared_ptr<State> state_;           // the generation Find read, where answers go
};

// The caller's consortium memberships, from the cache when it holds them
// (then the cache is unverified until the next statement checks it).
Result<std::vector<Uuid>> CachedMemberships(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                            ReadCache& cache);

// The tenant's active version mark through the cache.
Result<std::optional<ActiveVersionMark>> CachedActiveVersionMark(const Context& ctx, const data::Client& db,
                                                                 const Uuid& tenant, ReadCache& cache);

// Runs `read(viewer, cache)` for a caller of `tenant` with `clearance`. The
// viewer's memberships may come from the cache; `read` adds the cache's
// Unchanged() to its first statement while the cache is unverified and calls
// Verified() once that statement gave rows. When it gave none (or failed) and
// the generation has moved on since, `read` runs again with fresh rows. A
// failure to read the memberships leaves the viewer without any, as before.
template <class F>
auto ReadAsViewer(const Context& ctx, const data::Client& db, const Uuid& tenant, const std::string& clearance,
                  F read) {
  ReadCache cache(db);
  cache.Start(ctx);
  Viewer v{tenant, {}, clearance};
  if (auto ids = CachedMemberships(ctx, db, tenant, cache); ids.ok()) v.consortia = std::move(*ids);
  auto r = read(static_cast<const Viewer&>(v), cache);
  if (cache.Moved(ctx)) {
    v.consortia.clear();
    if (auto ids = CachedMemberships(ctx, db, tenant, cache); ids.ok()) v.consortia = std::move(*ids);
    r = read(static_cast<const Viewer&>(v), cache);
  }
  return std::make_pair(std::move(v), std::move(r));
}

}  // namespace nq::graph
