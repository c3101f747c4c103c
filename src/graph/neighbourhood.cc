#include "graph/neighbourhood.h"

#include "data/codec.h"
#include "data/errors.h"
#include "data/predicates.h"
#include "data/value.h"
#include "data/gen/consortium.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/intercept.h"
#include "graph/edge_store.h"
#include "graph/node_degrees.h"
#include "graph/tlp.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_map>

namespace nq::graph {
namespace gn = data::graphnode;
namespace ge = data::graphedge;

namespace {

void WithProvenanceEdges(data::GraphNodeQuery& q) { q.With(gn::Org).With(gn::Consortium).With(gn::CreatedBy); }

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

// The number of counted edges at the outer statement's node, through one
// end's key column (the foreign key makes that the node's id): live, at the
// given levels, the viewer's visible ones whose other end the viewer may read
// too (what that node's own neighbours would list), with the edge reads' own
// conditions (drafts). A viewer in no consortium sees its own edges alone,
// and those join its own nodes (every writer checks both ends), so only a
// consortium member's counts test the other end.
Result<data::sql::Frag> DegreeCount(const Context& ctx, const data::Client& db, const char* column,
                                    const std::vector<std::string>& tlps, const Viewer* viewer) {
  auto q = db.GraphEdge().Query().Where(ge::Archived(false));
  if (!tlps.empty()) {
    // Equalities rather than IN: SQLite tests an IN list of a column it
    // does not search by through a temporary index, once per edge read,
    // which made up a third of the counts' time.
    std::vector<ge::Pred> levels;
    for (const auto& t : tlps) levels.push_back(ge::TLP(t));
    q.Where(ge::Or(std::move(levels)));
  }
  if (viewer) q.Where(EdgeAccessPredicate(*viewer));
  if (viewer && !viewer->consortia.empty()) {
    const bool outbound = std::string_view(column) == gn::OutboundEdgesColumn;
    q.Where((outbound ? ge::ToNode : ge::FromNode).HasWith({NodeAccessPredicate(*viewer)}));
  }
  if (Error e = q.Prepare(ctx)) return e;
  data::sql::Selector sel = q.CountSelector();
  data::sql::Frag at;
  at.Raw(sel.C(column)).Raw(" = ").Raw(data::sql::Quote(gn::Table)).Raw(".").Raw(data::sql::Quote(gn::FieldID));
  sel.Where(std::move(at));
  if (Error e = sel.Err()) return e;
  return sel.Build();
}

int64_t CountCell(const data::driver::CellView& c) {
  if (c.type == data::driver::CellView::Int) return c.i;
  if (c.type == data::driver::CellView::Float) return static_cast<int64_t>(c.d);
  if (c.type == data::driver::CellView::Text) return std::strtoll(std::string(c.data).c_str(), nullptr, 10);
  return 0;
}

// Every column of a node row, its keys included, as the node table's.
const std::vector<std::string>& NodeColumns() {
  static const std::vector<std::string> columns = [] {
    const data::EntityDesc& d = data::GraphNodeDescriptor();
    std::vector<std::string> c = d.columns;
    c.insert(c.end(), d.fk_columns.begin(), d.fk_columns.end());
    return c;
  }();
  return columns;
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

  // The visible edges of both directions, each with the node at its other
  // end and that node's degrees (the counts the answer gives of it), in one
  // statement: an edge whose other end the caller may not read (the rule of
  // a read of that node alone: another tenant's node not shared into one of
  // the caller's consortia at a level the clearance admits), that the node
  // reads do not see (a draft outside a read of drafts) or that has none
  // comes without a row.
  auto ends = db.GraphNode().Query();
  ends.Where(NodeAccessPredicate(v));
  if (cached) {
    ends.With(gn::Consortium);
  } else {
    WithProvenanceEdges(ends);
  }
  if (Error e = ends.Prepare(ctx)) return Wrap(e, "fetching outbound edges: ");
  const data::sql::Selector end_conditions = ends.CountSelector();  // the node reads' own conditions (drafts)
  if (Error e = end_conditions.Err()) return Wrap(e, "fetching outbound edges: ");
  // The degrees are the answer's extra: when their counts cannot be built,
  // or the statement fails with them, the read goes on without them and
  // leaves the degrees empty.
  auto out_count = DegreeCount(ctx, db, gn::OutboundEdgesColumn, levels, &v);
  auto in_count = DegreeCount(ctx, db, gn::InboundEdgesColumn, levels, &v);
  bool counted = out_count.ok() && in_count.ok();
  const std::string table = data::sql::Quote(gn::Table);
  data::sql::Frag degrees_of;  // both degrees of the row's node, packed
  if (counted) {
    degrees_of = PackDegrees(*out_count, *in_count);
    // The kept degrees count what these counts do when the viewer sees its
    // own tenant's edges alone and the edge reads' only condition of their
    // own is the draft filter.
    const auto kept_at = cached ? cache->KeptDegreesCookie() : std::nullopt;
    const auto traversers = data::intercept::GraphEdgeTraversers(db);
    if (kept_at && v.consortia.empty() && traversers != data::intercept::Traversers::kOther) {
      const bool drafts = traversers == data::intercept::Traversers::kNone || data::intercept::DraftsIncluded(ctx);
      degrees_of = KeptOrLiveDegrees(table + "." + data::sql::Quote(gn::FieldID), {v.tenant, levels, drafts},
                                     *kept_at, degrees_of);
    }
  }
  auto widen = [&](data::sql::Selector& s) -> Error {
    for (const auto& c : NodeColumns()) s.AppendSelect(table + "." + data::sql::Quote(c));
    if (counted) s.AppendSelect("(" + degrees_of.text + ")").AddSelectArgs(degrees_of.args);
    // The edges drive the statement; each finds its other end by key.
    s.Join("CROSS JOIN " + table);
    const std::string from = s.C(ge::FromNodeColumn), to = s.C(ge::ToNodeColumn);
    data::sql::Frag other;
    other.Raw(table + "." + data::sql::Quote(gn::FieldID) + " = CASE WHEN " + from + " = ")
        .Arg(data::ToArg(data::Value(node), data::Kind::Uuid))
        .Raw(" THEN " + to + " ELSE " + from + " END");
    s.Where(std::move(other));
    s.Where(end_conditions.Condition());
    return Error();
  };
  std::vector<std::shared_ptr<data::GraphEdge>> edges;
  std::vector<std::shared_ptr<data::GraphNode>> found;
  std::unordered_map<Uuid, std::shared_ptr<data::GraphNode>> by_id;
  std::unordered_map<Uuid, NodeDegree> degrees;
  const auto config = std::make_shared<const data::Config>(db.config());
  auto read_rows = [&]() -> Error {
    edges.clear();
    found.clear();
    by_id.clear();
    degrees.clear();
    std::optional<data::RowReader> edge_reader, node_reader;
    return VisibleEdgesQuery(db, v, node)
        .EachWidenedRow(ctx, widen, [&](const data::driver::RowView& row, const std::vector<std::string>& columns) {
          if (!edge_reader) {
            edge_reader.emplace(data::GraphEdgeDescriptor(), columns);
            node_reader.emplace(data::GraphNodeDescriptor(), NodeColumns(), columns.size());
          }
          auto e = std::make_shared<data::GraphEdge>();
          e->set_config(config);
          if (Error err = edge_reader->Assign(*e, row)) return err;
          auto n = std::make_shared<data::GraphNode>();
          n->set_config(config);
          if (Error err = node_reader->Assign(*n, row)) return err;
          edges.push_back(std::move(e));
          if (by_id.try_emplace(n->ID, n).second) {
            const size_t at = columns.size() + NodeColumns().size();
            if (counted && row.size() > at) {
              const PackedDegrees d = UnpackDegrees(CountCell(row.At(at)));
              degrees[n->ID] = {d.out, d.in};
            }
            found.push_back(std::move(n));
          }
          return Error();
        });
  };
  Error read = read_rows();
  if (read && counted && !ctx.Err()) {
    counted = false;
    read = read_rows();
  }
  if (read) return Wrap(read, "fetching outbound edges: ");
  NodeNeighbors r;
  r.counted = counted;
  if (!found.empty()) {
    if (Error e = ends.LoadEdgesOf(ctx, found)) return Wrap(e, "fetching outbound edges: ");
    if (cached) {
      std::vector<data::GraphNode*> nodes;
      nodes.reserve(found.size());
      for (const auto& n : found) nodes.push_back(n.get());
      if (Error e = cache->LoadOwners(ctx, nodes)) return Wrap(e, "fetching outbound edges: ");
    }
  }
  auto admitted = [&](const std::optional<Uuid>& id) -> std::shared_ptr<data::GraphNode> {
    if (!id) return nullptr;
    auto it = by_id.find(*id);
    return it == by_id.end() ? nullptr : it->second;
  };
  auto listed = [&](const std::shared_ptr<data::GraphNode>& n) {
    if (auto d = degrees.find(n->ID); d != degrees.end()) r.degrees.emplace(n->ID, d->second);
  };
  for (auto& e : edges) {
    const auto from = e->FkGraphNodeOutboundEdges(), to = e->FkGraphNodeInboundEdges();
    const bool out = from == node, in = to == node;
    // An edge from the node to itself is listed in both directions, each
    // entry with its own record.
    if (out) {
      if (auto n = admitted(to)) {
        r.outbound.push_back({WithEnd(in ? std::make_shared<data::GraphEdge>(*e) : e, ge::ToNode, n), n});
        listed(n);
      }
    }
    if (in) {
      if (auto n = admitted(from)) {
        r.inbound.push_back({WithEnd(e, ge::FromNode, n), n});
        listed(n);
      }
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
  auto out = DegreeCount(ctx, db, gn::OutboundEdgesColumn, tlps, viewer);
  if (!out.ok()) return Wrap(out.error(), "compute degrees outbound: ");
  auto in = DegreeCount(ctx, db, gn::InboundEdgesColumn, tlps, viewer);
  if (!in.ok()) return Wrap(in.error(), "compute degrees inbound: ");
  // Both counts of every node in one statement: a seek of each end's index
  // per node, with no grouping of the edges read. A node the read does not
  // see (a draft, outside a read of drafts) has no row and counts nothing;
  // no read lists it. A failure of the statement is the outbound count's.
  auto rows = db.GraphNode()
                  .Query()
                  .Where(gn::ID.In(Distinct(nodes)))
                  .Select({gn::FieldID})
                  .Aggregate({data::As(data::Subquery(std::move(*out)), "out"),
                              data::As(data::Subquery(std::move(*in)), "in")})
                  .ScanRows(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "compute degrees outbound: ");
  auto number = [](const data::driver::Cell& cell) -> int64_t {
    if (const auto* i = std::get_if<int64_t>(&cell)) return *i;
    if (const auto* t = std::get_if<std::string>(&cell)) return std::strtoll(t->c_str(), nullptr, 10);
    return 0;
  };
  for (const auto& row : *rows) {
    auto id = row.find(gn::FieldID), o = row.find("out"), i = row.find("in");
    if (id == row.end() || o == row.end() || i == row.end()) continue;
    auto v = data::FromCell(id->second, data::Kind::Uuid, data::JsonShape::None);
    if (!v.ok() || !std::holds_alternative<Uuid>(*v)) continue;
    NodeDegree& d = degrees[std::get<Uuid>(*v)];
    d.out += number(o->second);
    d.in += number(i->second);
  }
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
