// The kept degrees of graph nodes on SQLite: per node, the number of edges
// that leave and that reach it, grouped by the edges' tenant, archived flag,
// draft flag and level. Triggers on graph_edges keep the table exact inside
// every writing transaction, so the degrees of a node come from one short
// seek instead of a count over each of its ends' indexes. The table and its
// triggers are the migration's (data/migrate/kept_state.h).
//
// A read may use the table only while the triggers are in place: the read
// cache looks for them when it reads its generation, and a statement that
// uses the counts guards them with the schema cookie of that generation
// (KeptOrLiveDegrees), falling back to counting the edges when the schema
// has changed since.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/sql/builder.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nq::graph {

// The names of the triggers that keep the table (the migration's: see
// data/migrate/kept_state.h).
const std::array<const char*, 3>& NodeDegreeTriggers();

// One inserted edge as its row stores the columns the kept degrees count by
// (an end or the tenant left empty is not counted, as the trigger skips it).
struct BatchEdge {
  std::optional<Uuid> from, to, tenant;
  bool archived = false;
  bool draft = false;
  std::string tlp;
};

// A batch of edges counted in one statement instead of one trigger run per
// edge. On the transaction (or savepoint) `tx` that is about to insert the
// batch, HoldBatchDegrees marks it so that the insert trigger counts none
// of its edges, and answers whether it did (not on PostgreSQL, nor where the
// insert trigger is not the declared one); after the insert,
// AddBatchDegrees(tx, the inserted edges) adds their counts, summed per node
// and key in memory and upserted in the nodes' key order, and removes the
// mark. A failure of either leaves the transaction to be rolled back (to the
// savepoint): the mark never outlives the write that set it.
Result<bool> HoldBatchDegrees(const Context& ctx, const data::Client& tx);
Error AddBatchDegrees(const Context& ctx, const data::Client& tx, const std::vector<BatchEdge>& edges);

// What a kept count covers: the edges of one tenant, live, at the given
// levels (none: every level), drafts included or not.
struct KeptDegreeKey {
  Uuid tenant;
  std::vector<std::string> tlps;
  bool include_drafts = false;
};

// A scalar expression of one node's degrees, packed as PackDegrees does:
// the kept counts of the node whose id is `node_id` (an SQL expression of the
// outer statement) while the schema cookie is still `cookie`, else the value
// of `live` (the same counts over graph_edges).
data::sql::Frag KeptOrLiveDegrees(const std::string& node_id, const KeptDegreeKey& key, int64_t cookie,
                                  const data::sql::Frag& live);

// The SQL of packing an outbound and an inbound count into one value, and
// back.
data::sql::Frag PackDegrees(const data::sql::Frag& out, const data::sql::Frag& in);
struct PackedDegrees {
  int64_t out = 0;
  int64_t in = 0;
};
PackedDegrees UnpackDegrees(int64_t packed);

}  // namespace nq::graph
