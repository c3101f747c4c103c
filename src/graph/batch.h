// Writing many nodes or edges in one call. The rows of a call go into one
// transaction together with their audit rows, as multi-row inserts, with the
// tenant's type definitions and the end nodes of edges read once per call
// rather than once per row. Every row answers what the one-row write
// (CreateNode, CreateNodeRaw, CreateEdge, CreateEdgeRaw) would have answered:
// a row that fails its checks is left out; when the transaction itself fails,
// it is rolled back and the rows are written again one by one, so a row that
// the database refuses costs only its own error. Follow-ups are offered only
// for committed nodes.
//
// Keep calls bounded (BatchPacer sizes them for long imports): on SQLite
// other writers wait for the transaction of a call, and get the database
// between two calls.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nq::graph {

// The rows an importer hands to one batch call when it does not pace its
// batches, and the rows of one insert statement.
inline constexpr size_t kWriteBatch = 500;

// Sizes the batches of a long import by time rather than by a fixed count:
// each batch is one transaction, and pages that every batch touches (index
// pages above all) are written once per commit, so a batch should hold as
// many rows as fit in about kBatchTime, while other writers still get the
// database between two batches. Sizes are whole multiples of kWriteBatch,
// from kWriteBatch to kMaxWriteBatch.
class BatchPacer {
 public:
  static constexpr auto kBatchTime = std::chrono::milliseconds(100);
  static constexpr size_t kMinWriteBatch = kWriteBatch;
  static constexpr size_t kMaxWriteBatch = 8 * kWriteBatch;

  // Rows for the next batch.
  size_t rows() const { return rows_; }
  // Starts timing a batch of `n` rows.
  void Start(size_t n);
  // Ends the batch started last: the next size follows its rate.
  void Done();

 private:
  size_t rows_ = kWriteBatch;
  size_t n_ = 0;
  std::chrono::steady_clock::time_point t0_;
};

// Validated node writes, as CreateNode for each item.
std::vector<Result<std::shared_ptr<data::GraphNode>>> CreateNodes(const Context& ctx, const data::Client& db,
                                                                  const std::vector<NewNode>& in);

struct RawNode {
  std::string type_name;
  std::string tlp;
  nlohmann::json properties;
};
// Unvalidated node writes, as CreateNodeRaw for each row with the same actor,
// tenant and options. Answers the new nodes' ids.
std::vector<Result<Uuid>> CreateNodesRaw(const Context& ctx, const data::Client& db, const std::vector<RawNode>& rows,
                                         const Uuid& actor, const Uuid& tenant, const RawNodeOptions& opts = {});

// Validated edge writes, as CreateEdge for each item.
std::vector<Result<std::shared_ptr<data::GraphEdge>>> CreateEdges(const Context& ctx, const data::Client& db,
                                                                  const std::vector<NewEdge>& in);

struct RawEdge {
  Uuid from;
  Uuid to;
  std::string type_name;
};
// Edge writes without endpoint or type checks, as CreateEdgeRaw for each row
// (no options). Answers the new edges' ids.
std::vector<Result<Uuid>> CreateEdgesRaw(const Context& ctx, const data::Client& db, const std::vector<RawEdge>& rows,
                                         const Uuid& actor, const Uuid& tenant);

}  // namespace nq::graph
