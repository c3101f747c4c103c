// The kept degrees of graph nodes on SQLite: per node, the number of edges
// that leave and that reach it, grouped by the edges' tenant, archived flag,
// draft flag and level. Triggers on graph_edges keep the table exact inside
// every writing transaction, so the degrees of a node come from one short
// seek instead of a count over each of its ends' indexes.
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

// Creates the table and its triggers where missing, in one transaction; when
// either was missing (a new database, or a rebuild of graph_edges, which drops
// its triggers), the counts are rebuilt from graph_edges in it too. Runs
// after the schema is in place. Nothing on PostgreSQL.
Error EnsureNodeDegrees(const Context& ctx, const data::Client& db);

// The names of the triggers that keep the table.
const std::array<const char*, 3>& NodeDegreeTriggers();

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
