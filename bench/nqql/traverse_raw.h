// The yardstick of the traversal benchmark: the same walks as the query
// executor, written by hand as recursive SQL and run through the database's
// own C library (sqlite3, libpq). Each call reads every row of its answer
// into memory, as a client of the database would.
#pragma once

#include "core/uuid.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::bench {

// Prints what failed and ends the benchmark.
[[noreturn]] void Die(const std::string& what);

// What a walk answered: node and edge rows.
struct RawAnswer {
  size_t nodes = 0, edges = 0;
};

class RawGraph {
 public:
  virtual ~RawGraph() = default;
  // The tenant's live nodes within `depth` edges of the seed (either
  // direction, over the tenant's live edges) and the tenant's live edges
  // among them.
  virtual RawAnswer Expand(const Uuid& seed, int depth) = 0;
  // One shortest chain (at most 10 edges) from one node to another over the
  // tenant's live edges in either direction: its nodes and its edges.
  virtual RawAnswer Path(const Uuid& from, const Uuid& to) = 0;
  // The node and edge rows of the ids, every row read into memory: one
  // prepared statement per table, given the whole id list.
  virtual RawAnswer Fetch(const std::vector<Uuid>& nodes, const std::vector<Uuid>& edges) = 0;
};

// `path`: a SQLite file that holds the graph. `tenant`: whose graph is walked.
std::unique_ptr<RawGraph> OpenRawSqliteGraph(const std::string& path, const Uuid& tenant);
// `conninfo`: a libpq connection string to the database that holds the graph.
std::unique_ptr<RawGraph> OpenRawPostgresGraph(const std::string& conninfo, const Uuid& tenant);

}  // namespace nq::bench
