// Pieces the executor's files share; not for callers outside the executor.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "graph/adjacency.h"
#include "nqql/exec.h"
#include "nqql/plan.h"
#include "nqql/plan_checks.h"

namespace nq::nqql::detail {

// The rows and bytes an execution has read, against its caller's bounds.
class Meter {
 public:
  explicit Meter(const QueryBounds& b) : b_(b) {}
  // The SQL LIMIT of the next read: one row past what is left, so that a
  // read that brings it tells that the bound was passed.
  int ReadLimit() const;
  // Counts the rows of a read and the bytes of their records; a BoundError
  // once either bound is passed.
  Error Take(size_t rows, size_t bytes);

 private:
  const QueryBounds& b_;
  size_t rows_ = 0;
  size_t bytes_ = 0;
};

struct Run {
  Run(const Context& c, const data::Client& d, const Caller& who) : ctx(c), db(d), caller(who), meter(who.bounds) {}
  const Context& ctx;
  const data::Client& db;
  const Caller& caller;
  std::map<std::string, std::vector<Uuid>> bindings;
  Meter meter;
  // A walk stopped at its node cap: its answer holds part of what it would
  // reach.
  bool cut = false;
  // The tenant's adjacency index, looked up at the first walk (null: none).
  std::optional<std::shared_ptr<const graph::TenantAdjacency>> adjacency;
};

// Rough sizes of loaded records, for the memory bound.
size_t ApproxBytes(const data::GraphNode& n);
size_t ApproxBytes(const data::GraphEdge& e);

struct UuidHash {
  // Version 4 ids are random in their bytes; other ids still spread over the
  // sixteen bytes folded together.
  size_t operator()(const Uuid& u) const noexcept {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, u.bytes().data(), 8);
    std::memcpy(&b, u.bytes().data() + 8, 8);
    return static_cast<size_t>((a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL);
  }
};
using IdSet = std::unordered_set<Uuid, UuidHash>;

// The id and the two end ids of each edge, read without the rest of the row.
struct EdgeEnds {
  Uuid id, from, to;
};
// What one of them holds while a walk runs, with its place in the hash sets.
inline constexpr size_t kEdgeEndsBytes = sizeof(EdgeEnds) + 3 * sizeof(Uuid) + 64;

// The scan's nodes; with `take`, at most that many (an SQL LIMIT).
Result<Subgraph> RunScan(Run& run, const plan::NodeScan& scan, std::optional<size_t> take = std::nullopt);
// How many nodes the scan matches, counted by the database.
Result<int64_t> CountScan(Run& run, const plan::NodeScan& scan);

// The walks of a plan: a hop chain from its seed's nodes (given), an
// expansion (Expand) and one shortest chain of the tenant's live edges from
// a node of the op's scan to one of its `to` (Path).
Result<Subgraph> ExecuteHop(Run& run, const plan::Op& hop, Subgraph seeds);
Result<Subgraph> ExecuteFrom(Run& run, const plan::Op& expand);
Result<Subgraph> ExecutePath(Run& run, const plan::Op& path);

// The tenant's non-archived nodes among the ids, in batches.
Result<std::vector<std::shared_ptr<data::GraphNode>>> NodesByIDs(Run& run, const std::vector<Uuid>& ids,
                                                                 const data::graphnode::Pred& extra);
// The tenant's non-archived edges with both ends among the ids.
Result<std::vector<std::shared_ptr<data::GraphEdge>>> CollectEdgesBetween(Run& run, const std::vector<Uuid>& ids);
Result<Subgraph> SubgraphFromIDs(Run& run, const std::vector<Uuid>& ids);

// The walks' reads from the tenant's adjacency index. Each gives what the
// SQL reads it stands for would give (the same set of ids, the same rows
// counted against the bounds), or none where it cannot: then the walk reads
// in SQL. What the answer lists is loaded by id in SQL, and listed in the
// walk's own order, which the reads do not decide.
namespace indexwalk {
// What a read from the index found, and the rows the SQL reads it stands for
// would have counted against the bounds (first and second read).
struct Reads {
  std::vector<Uuid> ids;
  size_t first = 0, second = 0;
};
// The index when the walk may read it now.
const graph::TenantAdjacency* For(Run& run);
// One level of an expansion: the far ends of the frontier's live edges that
// are not reached yet (at most one batch of them); the out- and in-edges read.
std::optional<Reads> ExpandLevel(Run& run, const std::vector<Uuid>& frontier,
                                 const std::function<bool(const Uuid&)>& reached);
// The ids of the live edges with both ends among the ids (at most one
// batch); the edges leaving the ids read.
std::optional<Reads> EdgesBetween(Run& run, const std::vector<Uuid>& ids);
// The live edges of a hop step (its direction and edge type) that touch
// the frontier, each once: what its SQL edge read finds before the step's
// conditions on edge properties, which are checked on the rows in SQL.
std::optional<std::vector<EdgeEnds>> HopEdges(Run& run, const plan::HopStep& step, const std::vector<Uuid>& frontier);
// Those of a step's far ends that its destination test may keep: the
// tenant's live nodes (under the read's draft rule) of the step's type; the
// conditions on node properties are checked on the rows in SQL.
std::optional<std::vector<Uuid>> DestCandidates(Run& run, const plan::HopStep& step, const std::vector<Uuid>& far);
// A shortest chain walked in the index from the seeds (distinct, in their
// order, all reached already) to one of the targets, at most `depth` edges,
// as the SQL walk of ExecutePath walks it: the same chain among equally short
// ones, the same rows counted against the bounds at the same points (an edge
// with its ends in two of a frontier's batches of `batch` ids counted by
// both), the same readability reads in SQL for far ends that are not the
// tenant's nodes (`ask` adds those of them the read may see). Empty lists
// when there is no chain; none when the walk reads in SQL.
struct PathChain {
  std::vector<Uuid> nodes;  // from the seed
  std::vector<Uuid> edges;
};
using AskReadable = std::function<Error(const std::vector<Uuid>&, IdSet&)>;
std::optional<Result<PathChain>> ShortestPath(Run& run, const std::vector<Uuid>& seeds, const IdSet& targets,
                                              int64_t depth, size_t batch, const AskReadable& ask);
}  // namespace indexwalk

Uuid EdgeFrom(const data::GraphEdge& e);
Uuid EdgeTo(const data::GraphEdge& e);

// The writers: a mutation document and a delete document, each in one
// transaction of its own.
Result<Subgraph> ExecuteMutationDoc(Run& run, const Expr* e);
Result<Subgraph> ExecuteDelete(Run& run, const Expr* e);

}  // namespace nq::nqql::detail
