// Questions about the surroundings of nodes: a node's visible neighbours, the
// degrees of a list of nodes, the clusters nodes form, and the visible part of
// the graph a list of node ids spans.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "graph/read_cache.h"
#include "graph/visibility.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::graph {

struct NodeDegree {
  int64_t out = 0;
  int64_t in = 0;
};
struct NeighborEdge {
  std::shared_ptr<data::GraphEdge> edge;
  std::shared_ptr<data::GraphNode> node;
};
struct NodeNeighbors {
  std::vector<NeighborEdge> outbound;
  std::vector<NeighborEdge> inbound;
  // The degrees of each listed neighbour, as ComputeDegrees gives them at
  // the viewer's levels for the viewer; empty when they could not be
  // counted (the neighbours are read without them then).
  std::map<Uuid, NodeDegree> degrees;
  bool counted = true;  // false: the degrees could not be counted
};

// ErrNotInTenant itself when the node is missing or not visible. With `cache`
// (see ReadAsViewer), the neighbours' tenants and creators come through it.
Result<NodeNeighbors> GetNodeNeighbors(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& node,
                                       ReadCache* cache = nullptr);

// Live edges leaving and entering each node, at the given TLP levels (empty:
// every level). With a viewer, only edges the viewer may see count, so a
// visible node's degrees do not reveal other tenants' activity around it.
Result<std::map<Uuid, NodeDegree>> ComputeDegrees(const Context& ctx, const data::Client& db,
                                                  const std::vector<Uuid>& nodes, const std::vector<std::string>& tlps,
                                                  const Viewer* viewer = nullptr);

// For each node, the cluster nodes it forms (the tenant's "forms" edges).
Result<std::map<Uuid, std::vector<Uuid>>> ResolveNodeClusters(const Context& ctx, const data::Client& db,
                                                              const std::vector<Uuid>& nodes, const Uuid& tenant);

struct Subgraph {
  std::vector<std::shared_ptr<data::GraphNode>> nodes;
  std::vector<std::shared_ptr<data::GraphEdge>> edges;
};
// The visible, live nodes among the ids and the visible edges between them.
Result<Subgraph> InducedSubgraph(const Context& ctx, const data::Client& db, const Viewer& v,
                                 const std::vector<Uuid>& nodes);

}  // namespace nq::graph
