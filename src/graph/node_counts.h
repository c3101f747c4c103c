// The kept count of graph nodes per tenant, type, archived flag, draft flag and TLP
// on SQLite: a small table that triggers on graph_nodes keep exact inside every
// writing transaction, so a node list's total needs no scan of the nodes.
// The table and its triggers are the migration's (data/migrate/kept_state.h).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"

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

// The kept count, or nothing when it cannot be trusted here (not SQLite, the
// table or one of its triggers missing): the caller counts the rows instead.
std::optional<int64_t> KeptNodeCount(const Context& ctx, const data::Client& db, const NodeCountKey& key);

}  // namespace nq::graph
