// Pieces the executor's files share; not for callers outside the executor.
#pragma once

#include <cstring>
#include <optional>
#include <unordered_set>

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

Uuid EdgeFrom(const data::GraphEdge& e);
Uuid EdgeTo(const data::GraphEdge& e);

// The writers: a mutation document and a delete document, each in one
// transaction of its own.
Result<Subgraph> ExecuteMutationDoc(Run& run, const Expr* e);
Result<Subgraph> ExecuteDelete(Run& run, const Expr* e);

}  // namespace nq::nqql::detail
