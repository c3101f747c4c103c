// The kept count of graph nodes per tenant, type, archived flag and draft flag
// on SQLite: a small table that triggers on graph_nodes keep exact inside every
// writing transaction, so a node list's total needs no scan of the nodes.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nq::graph {

// Creates the counts table and its triggers where missing and rebuilds the
// counts from graph_nodes, in one transaction. Runs after the schema is in
// place (a table rebuild of graph_nodes drops its triggers). Nothing on
// PostgreSQL.
Error EnsureNodeCounts(const Context& ctx, const data::Client& db);

// What a count covers: the nodes of one tenant with the archived flag given,
// of one type (empty: every type), drafts included or not.
struct NodeCountKey {
  Uuid tenant;
  std::string type_name;
  bool archived = false;
  bool include_drafts = false;
};

// The kept count, or nothing when it cannot be trusted here (not SQLite, the
// table or one of its triggers missing): the caller counts the rows instead.
std::optional<int64_t> KeptNodeCount(const Context& ctx, const data::Client& db, const NodeCountKey& key);

}  // namespace nq::graph
