// The generations of what graph reads show, kept by the database itself so
// that every writer moves them (another connection or server process, raw
// SQL), inside its writing transaction.
//
// SQLite: two counter rows. `graph_read_generation` moves with every write of
// the tables the cached rows come from (graph/read_cache.h), and
// `graph_answer_generation` with every write of the graph's own tables;
// triggers bump them, and SQLite's schema cookie says whether a trigger was
// dropped since they were counted.
//
// PostgreSQL: one generation over all of those tables: a statement trigger
// on each adds a row to `graph_generation_changes` (an insert takes no lock
// another writer waits for), and the generation is the count of those rows
// plus what a background fold has moved from them into `graph_generation`,
// read in one statement: it grows with every committed write a reader can
// see, and never otherwise.
//
// `AnswerTags` turns the generation into the ETag of a graph read's answer.
#pragma once

#include "core/mutex.h"
#include "core/context.h"
#include "core/error.h"
#include "data/client.h"
#include "data/migrate/migrate.h"
#include "data/sql/builder.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::scheduler {
class Scheduler;
}

namespace nq::graph {

// A read whose rows or answer depend on the database, and every table its
// statements read.
struct CachedRead {
  std::string name;
  std::vector<std::string> tables;
};

// The graph reads whose answers carry an ETag (the node, the node list, the
// neighbours, the edge list and the edge), with the tables they read beyond
// those of the cached rows. The answers' generation watches these and the
// cached reads' tables.
const std::vector<CachedRead>& TaggedReads();

// The counters and their triggers, as kept state of the migration (whose
// they are, like the kept node counts): `db.Schema().Create(ctx,
// MigrationOptions())` creates them, replaces a trigger whose text no longer
// follows the tables' columns, and moves the generation on then (on
// PostgreSQL at every migration).
const data::migrate::Options& MigrationOptions();

// Folds the PostgreSQL generation's change rows into its counter every few
// seconds (nothing on SQLite).
void ScheduleGenerationFold(scheduler::Scheduler& s, const data::Client& db);

// The rows cache's generation on SQLite: the read counter and the schema
// cookie, read while every trigger of the counter was there.
struct ReadGeneration {
  int64_t cookie = 0;
  int64_t n = 0;
  bool degrees = false;  // the kept node degrees' triggers were all there (at this cookie)
  bool operator==(const ReadGeneration& o) const { return cookie == o.cookie && n == o.n; }
  bool operator<(const ReadGeneration& o) const { return cookie != o.cookie ? cookie < o.cookie : n < o.n; }
};

// Whether a database keeps read generations usable by a per-process cache:
// SQLite, outside a transaction (inside one, its own writes move the counter
// before they are committed).
bool CacheableDatabase(const data::Client& db);

// The rows generation (one statement), or none when the counter or one of its
// triggers is missing or the statement failed. SQLite only.
std::optional<ReadGeneration> ReadRowsGeneration(const Context& ctx, const data::Client& db);

// A condition that holds only while the database is still at `g`.
data::sql::Predicate AtReadGeneration(const ReadGeneration& g);

// The ETags of graph read answers for one database. Thread-safe.
class AnswerTags {
 public:
  // `secret` keys the tags, so that a tag tells nothing of the generation
  // it was made from; replicas that share it make the same tags.
  explicit AnswerTags(std::string_view secret);

  // The generation the answers of `db` are at now, as text (one small
  // statement; on SQLite the triggers are counted again after a schema
  // change); none while a trigger is missing, the statement fails, or `db`
  // is a transaction: then no tag is given.
  std::optional<std::string> Generation(const Context& ctx, const data::Client& db);

  // The tag of an answer made after `generation` was read, for everything
  // else it depends on (the route and its arguments, the caller's tenant and
  // clearance, the context's draft mark...), joined into `parts`. A weak tag:
  // the answer's bytes differ with its compression, not what it says.
  std::string Tag(std::string_view generation, std::string_view parts) const;

 private:
  std::string key_;
  nq::Mutex mu_;
  // SQLite: the schema cookie at which every trigger was last counted, and
  // the one at which some were found missing (triggers come back only with
  // a change of the schema, so neither is counted again).
  std::optional<int64_t> counted_cookie_ GUARDED_BY(mu_);
  std::optional<int64_t> missing_cookie_ GUARDED_BY(mu_);
};

}  // namespace nq::graph
