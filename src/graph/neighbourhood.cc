#include "graph/neighbourhood.h"

#include "data/errors.h"
#include "data/predicates.h"
#include "data/value.h"
#include "data/gen/consortium.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/edge_store.h"
#include "graph/tlp.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_map>

namespace nq::graph {
namespace gn = data::graphnode;
namespace ge = data::graphedge;

namespace {

void WithProvenanceEdges(data::GraphNodeQuery& q) { q.With(gn::Org).With(gn::Consortium).With(gn::CreatedBy); }

bool Admitted(const data::GraphNode& n, const Viewer& v, const std::vector<std::string>& levels) {
  const auto& org = n.Edges.Org;
  if (org && org->ID == v.tenant) return true;
  return std::find(levels.begin(), levels.end(), n.TLP) != levels.end();
}

std::vector<Uuid> Distinct(const std::vector<Uuid>& ids) {
  std::vector<Uuid> out;
  std::set<Uuid> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

using EndRef = data::EdgeRef<data::GraphEdge, data::GraphNode>;

// The edge with its one end `end` (from or to node) set to `n`, as an eager
// load of that end alone gives it.
std::shared_ptr<data::GraphEdge> WithEnd(std::shared_ptr<data::GraphEdge> e, const EndRef& end,
                                         const std::shared_ptr<data::GraphNode>& n) {
  e->ResetEdge(end.index);
  e->AddEdgeValue(end.index, n);
  return e;
}

}  // namespace

Result<NodeNeighbors> GetNodeNeighbors(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& node,
                                       ReadCache* cache) {
  const std::vector<std::string> levels = AllowedTLPs(v.clearance);
  const bool cached = cache && cache->active();
  auto check = db.GraphNode().Query().Where(gn::ID(node)).Where(NodeAccessPredicate(v));
  if (cached && cache->unverified()) check.Where(gn::Pred{cache->Unchanged()});
  auto self = check.Exist(ctx);
  if (!self.ok()) return Wrap(self.error(), "verifying node tenant: ");
  if (!*self) return ErrNotInTenant();
  if (cached) cache->Verified();
  // The visible edges of both directions in one query, then every node at
  // their other ends (with what provenance needs) in one more.
  auto edges = VisibleEdgesAt(ctx, db, v, node);
  if (!edges.ok()) return Wrap(edges.error(), "fetching outbound edges: ");
  std::vector<Uuid> ends;
  for (const auto& e : *edges) {
    const auto from = e->FkGraphNodeOutboundEdges(), to = e->FkGraphNodeInboundEdges();
    if (from == node && to) ends.push_back(*to);
    if (to == node && from) ends.push_back(*from);
  }
  std::unordered_map<Uuid, std::shared_ptr<data::GraphNode>> by_id;
  if (!ends.empty()) {
    auto q = db.GraphNode().Query().Where(gn::ID.In(Distinct(ends)));
    if (cached) {
      q.With(gn::Consortium);
    } else {
      WithProvenanceEdges(q);
    }
    auto rows = q.All(ctx);
    if (!rows.ok()) return Wrap(rows.error(), "fetching outbound edges: ");
    if (cached) {
      std::vector<data::GraphNode*> nodes;
      nodes.reserve(rows->size());
      for (const auto& n : *rows) nodes.push_back(n.get());
      if (Error e = cache->LoadOwners(ctx, nodes)) return Wrap(e, "fetching outbound edges: ");
    }
    for (auto& n : *rows) by_id.emplace(n->ID, std::move(n));
  }
  auto admitted = [&](const std::optional<Uuid>& id) -> std::shared_ptr<data::GraphNode> {
    if (!id) return nullptr;
    auto it = by_id.find(*id);
    if (it == by_id.end() || !Admitted(*it->second, v, levels)) return nullptr;
    return it->second;
  };
  NodeNeighbors r;
  for (auto& e : *edges) {
    const auto from = e->FkGraphNodeOutboundEdges(), to = e->FkGraphNodeInboundEdges();
    const bool out = from == node, in = to == node;
    // An edge from the node to itself is listed in both directions, each
    // entry with its own record.
    if (out) {
      if (auto n = admitted(to)) {
        r.outbound.push_back({WithEnd(in ? std::make_shared<data::GraphEdge>(*e) : e, ge::ToNode, n), n});
      }
    }
    if (in) {
      if (auto n = admitted(from)) r.inbound.push_back({WithEnd(e, ge::FromNode, n), n});
    }
  }
  return r;
}

Result<std::map<Uuid, NodeDegree>> ComputeDegrees(const Context& ctx, const data::Client& db,
                                                  const std::vector<Uuid>& nodes, const std::vector<std::string>& tlps,
                                                  const Viewer* viewer) {
  std::map<Uuid, NodeDegree> degrees;
  for (const auto& id : nodes) degrees[id];
  if (degrees.empty()) return degrees;
  const std::vector<Uuid> ids = Distinct(nodes);
  const std::vector<data::Value> keys(ids.begin(), ids.end());
  // One grouped count per direction: the end's id and its number of edges.
  auto count = [&](bool outbound) -> Result<std::vector<std::pair<Uuid, int64_t>>> {
    auto q = db.GraphEdge().Query().Where(ge::Archived(false));
    if (!tlps.empty()) q.Where(ge::TLP.In(tlps));
    if (viewer) q.Where(EdgeAccessPredicate(*viewer));
    const char* column = outbound ? gn::OutboundEdgesColumn : gn::InboundEdgesColumn;
    // The end's key column itself, not a subquery of the nodes: the foreign
    // key makes the rows the same.
    q.Where(ge::Pred{data::pred::In(column, keys, data::Kind::Uuid)});
    auto rows = q.GroupBy({column}).Aggregate({data::Count()}).ScanRows(ctx);
    if (!rows.ok()) return rows.error();
    std::vector<std::pair<Uuid, int64_t>> out;
    for (const auto& row : *rows) {
      std::optional<Uuid> id;
      int64_t n = 0;
      for (const auto& [key, cell] : row) {
        if (key == column) {
          auto v = data::FromCell(cell, data::Kind::Uuid, data::JsonShape::None);
          if (v.ok() && std::holds_alternative<Uuid>(*v)) id = std::get<Uuid>(*v);
        } else if (const auto* i = std::get_if<int64_t>(&cell)) {
          n = *i;
        } else if (const auto* t = std::get_if<std::string>(&cell)) {
          n = std::strtoll(t->c_str(), nullptr, 10);
        }
      }
      if (id) out.emplace_back(*id, n);
    }
    return out;
  };
  auto out = count(true);
  if (!out.ok()) return Wrap(out.error(), "compute degrees outbound: ");
  for (const auto& [id, n] : *out) degrees[id].out += n;
  auto in = count(false);
  if (!in.ok()) return Wrap(in.error(), "compute degrees inbound: ");
  for (const auto& [id, n] : *in) degrees[id].in += n;
  return degrees;
}

Result<std::map<Uuid, std::vector<Uuid>>> ResolveNodeClusters(const Context& ctx, const data::Client& db,
                                                              const std::vector<Uuid>& nodes, const Uuid& tenant) {
  std::map<Uuid, std::vector<Uuid>> out;
  if (nodes.empty()) return out;
  auto edges = db.GraphEdge()
                   .Query()
                   .Where(ge::Org.HasWith({data::tenant::ID(tenant)}))
                   .Where(ge::TypeName("forms"))
                   .Where(ge::FromNode.HasWith({gn::ID.In(nodes)}))
                   .With(ge::FromNode)
                   .With(ge::ToNode)
                   .All(ctx);
  if (!edges.ok()) return Wrap(edges.error(), "fetching forms edges: ");
  for (const auto& e : *edges) {
    const auto& from = e->Edges.FromNode;
    const auto& to = e->Edges.ToNode;
    if (from && to && to->TypeName == "cluster") out[from->ID].push_back(to->ID);
  }
  return out;
}

Result<Subgraph> InducedSubgraph(const Context& ctx, const data::Client& db, const Viewer& v,
                                 const std::vector<Uuid>& nodes) {
  Subgraph g;
  if (nodes.empty()) return g;
  constexpr size_t kChunk = 500;
  const std::vector<Uuid> ids = Distinct(nodes);
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    std::vector<Uuid> chunk(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kChunk));
    auto rows = db.GraphNode()
                    .Query()
                    .Where(gn::ID.In(chunk))
                    .Where(NodeAccessPredicate(v))
                    .Where(gn::Archived(false))
                    .All(ctx);
    if (!rows.ok()) return Wrap(rows.error(), "loading subgraph nodes: ");
    g.nodes.insert(g.nodes.end(), rows->begin(), rows->end());
  }
  std::set<Uuid> admitted;
  std::vector<Uuid> order;
  for (const auto& n : g.nodes) {
    if (admitted.insert(n->ID).second) order.push_back(n->ID);
  }
  for (size_t i = 0; i < order.size(); i += kChunk) {
    std::vector<Uuid> chunk(order.begin() + i, order.begin() + std::min(order.size(), i + kChunk));
    auto rows = db.GraphEdge()
                    .Query()
                    .Where(EdgeAccessPredicate(v))
                    .Where(ge::FromNode.HasWith({gn::ID.In(chunk)}))
                    .With(ge::FromNode)
                    .With(ge::ToNode)
                    .All(ctx);
    if (!rows.ok()) return Wrap(rows.error(), "loading induced edges: ");
    for (auto& e : *rows) {
      if (e->Edges.ToNode && admitted.count(e->Edges.ToNode->ID)) g.edges.push_back(std::move(e));
    }
  }
  return g;
}

}  // namespace nq::graph
