// The kept count of graph nodes per tenant, type, archived flag, draft flag and TLP:
// a small table that triggers on graph_nodes keep exact inside every writing
// transaction, so a node list's total needs no scan of the nodes. On SQLite
// one row per key; on PostgreSQL rows of changes, one per key and write
// statement, summed by the read and folded now and then. The table and its
// triggers are the migration's (data/migrate/kept_state.h).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"

namespace nq::scheduler {
class Scheduler;
}

#include <cstdint>
#include <optional>
#include <string>

namespace nq::graph {

// What a count covers: the nodes of one tenant with the archived flag given,
// of one type (empty: every type), drafts included or not, of one TLP
// (empty: every TLP).
struct NodeCountKey {
  Uuid tenant;
  std::string type_name;
  bool archived = false;
  bool include_drafts = false;
  std::string tlp;
};

// The kept count, or nothing when it cannot be trusted here (the table or
// one of its triggers missing, or disabled on PostgreSQL): the caller counts
// the rows instead.
std::optional<int64_t> KeptNodeCount(const Context& ctx, const data::Client& db, const NodeCountKey& key);

// PostgreSQL: folds each key's rows of changes into one, in one statement
// (every count stays exact throughout); nothing on SQLite.
Error FoldNodeCounts(const Context& ctx, const data::Client& db);

// Folds the node counts every few seconds on PostgreSQL (nothing on SQLite).
void ScheduleNodeCountFold(scheduler::Scheduler& s, const data::Client& db);

}  // namespace nq::graph
