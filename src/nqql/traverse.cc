// Loaders by id list (batched, so no query carries an unbounded IN list), the
// recursive `from` expansion and hop chains.
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "data/gen/tenant.h"
#include "data/sql/builder.h"
#include "nqql/exec_internal.h"
#include "nqql/sqlpath.h"

namespace nq::nqql::detail {
namespace gn = data::graphnode;
namespace ge = data::graphedge;
using data::sql::Frag;
using data::sql::Selector;

Uuid EdgeFrom(const data::GraphEdge& e) { return e.FkGraphNodeOutboundEdges().value_or(Uuid()); }
Uuid EdgeTo(const data::GraphEdge& e) { return e.FkGraphNodeInboundEdges().value_or(Uuid()); }

namespace {

gn::Pred OwnLiveNode(const Uuid& tenant) {
  return gn::And({gn::Org.HasWith({data::tenant::ID(tenant)}), gn::Archived.EQ(false)});
}
ge::Pred OwnLiveEdge(const Uuid& tenant) {
  return ge::And({ge::Org.HasWith({data::tenant::ID(tenant)}), ge::Archived.EQ(false)});
}

// The edge's end column is one of the ids.
ge::Pred EndIn(const char* column, std::vector<Uuid> ids) {
  return ge::Pred{[column, ids = std::move(ids)](Selector& s) {
    Frag f;
    f.Raw(s.C(column) + " IN (");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) f.Raw(", ");
      f.Arg(ids[i].String());
    }
    f.Raw(")");
    s.Where(std::move(f));
  }};
}

template <class F>
Error ForBatches(const std::vector<Uuid>& ids, size_t size, F&& f) {
  for (size_t i = 0; i < ids.size(); i += size) {
    std::vector<Uuid> batch(ids.begin() + static_cast<std::ptrdiff_t>(i),
                            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + size)));
    if (auto e = f(std::move(batch))) return e;
  }
  return {};
}

Uuid CellUuid(const data::driver::Cell& c) {
  const auto* text = std::get_if<std::string>(&c);
  if (!text) return Uuid();
  auto id = Uuid::Parse(*text);
  return id ? *id : Uuid();
}

// The id and the two end ids of each edge, read without the rest of the row.
struct EdgeEnds {
  Uuid id, from, to;
};
// What one of them holds while a walk runs, with its place in the hash sets.
constexpr size_t kEdgeEndsBytes = sizeof(EdgeEnds) + 3 * sizeof(Uuid) + 64;

// The edge query of one batch of EdgesTouchingIDs.
data::GraphEdgeQuery BatchEdges(Run& run, std::vector<Uuid> batch, bool out_dir, bool in_dir, const ge::Pred& extra) {
  ge::Pred dir = out_dir && in_dir ? ge::Or({EndIn(ge::FromNodeColumn, batch), EndIn(ge::ToNodeColumn, batch)})
                 : out_dir         ? EndIn(ge::FromNodeColumn, std::move(batch))
                                   : EndIn(ge::ToNodeColumn, std::move(batch));
  auto q = run.db.GraphEdge().Query();
  q.Where(std::move(dir)).Where(extra).Limit(run.meter.ReadLimit());
  return q;
}

// The edges of a batch query, ends only.
Result<std::vector<EdgeEnds>> EdgeEndsOf(Run& run, const data::GraphEdgeQuery& q) {
  auto rows = q.Select({ge::FieldID, ge::FromNodeColumn, ge::ToNodeColumn}).ScanRows(run.ctx);
  if (!rows) return rows.error();
  if (auto e = run.meter.Take(rows->size(), rows->size() * kEdgeEndsBytes)) return e;
  std::vector<EdgeEnds> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back(EdgeEnds{CellUuid(r[ge::FieldID]), CellUuid(r[ge::FromNodeColumn]), CellUuid(r[ge::ToNodeColumn])});
  }
  return out;
}

// The same edges as EdgesTouchingIDs, each once, in the same order, by their
// ends only: the walks need no more until they answer.
Result<std::vector<EdgeEnds>> EdgeEndsTouchingIDs(Run& run, const std::vector<Uuid>& ids, bool out_dir,
                                                  bool in_dir, const ge::Pred& extra) {
  std::vector<EdgeEnds> out;
  IdSet seen;
  const size_t size = out_dir && in_dir ? kMaxIDsPerQuery / 2 : kMaxIDsPerQuery;
  auto err = ForBatches(ids, size, [&](std::vector<Uuid> batch) -> Error {
    auto rows = EdgeEndsOf(run, BatchEdges(run, std::move(batch), out_dir, in_dir, extra));
    if (!rows) return rows.error();
    for (auto& e : *rows) {
      if (seen.insert(e.id).second) out.push_back(e);
    }
    return {};
  });
  if (err) return err;
  return out;
}

// Adds those of the ids that name node rows this call may read (the draft
// filter applies): the end records that the edge loader would attach.
Error AddReadableNodes(Run& run, const std::vector<Uuid>& ids, IdSet& readable) {
  return ForBatches(ids, kMaxIDsPerQuery, [&](std::vector<Uuid> batch) -> Error {
    auto found = run.db.GraphNode().Query().Where(gn::ID.In(batch)).Limit(run.meter.ReadLimit()).IDs(run.ctx);
    if (!found) return found.error();
    if (auto e = run.meter.Take(found->size(), found->size() * sizeof(Uuid) * 2)) return e;
    readable.insert(found->begin(), found->end());
    return {};
  });
}

Error TakeEdges(Run& run, const std::vector<std::shared_ptr<data::GraphEdge>>& edges) {
  size_t bytes = 0;
  for (const auto& e : edges) bytes += ApproxBytes(*e);
  return run.meter.Take(edges.size(), bytes);
}

// Full edge records with both end nodes attached, in the order of the ids.
Result<std::vector<std::shared_ptr<data::GraphEdge>>> EdgesByIDs(Run& run, const std::vector<Uuid>& ids) {
  std::unordered_map<Uuid, std::shared_ptr<data::GraphEdge>, UuidHash> by_id;
  auto err = ForBatches(ids, kMaxIDsPerQuery, [&](std::vector<Uuid> batch) -> Error {
    auto rows = run.db.GraphEdge().Query().Where(ge::ID.In(batch)).With(ge::FromNode).With(ge::ToNode).All(run.ctx);
    if (!rows) return rows.error();
    if (auto e = TakeEdges(run, *rows)) return e;
    for (auto& e : *rows) by_id.emplace(e->ID, std::move(e));
    return {};
  });
  if (err) return err;
  std::vector<std::shared_ptr<data::GraphEdge>> out;
  for (const auto& id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace

Result<std::vector<std::shared_ptr<data::GraphNode>>> NodesByIDs(Run& run, const std::vector<Uuid>& ids,
                                                                 const gn::Pred& extra) {
  std::vector<std::shared_ptr<data::GraphNode>> out;
  auto err = ForBatches(ids, kMaxIDsPerQuery, [&](std::vector<Uuid> batch) -> Error {
    auto rows =
        run.db.GraphNode().Query().Where(gn::ID.In(batch)).Where(extra).Limit(run.meter.ReadLimit()).All(run.ctx);
    if (!rows) return rows.error();
    size_t bytes = 0;
    for (const auto& n : *rows) bytes += ApproxBytes(*n);
    if (auto e = run.meter.Take(rows->size(), bytes)) return e;
    out.insert(out.end(), rows->begin(), rows->end());
    return {};
  });
  if (err) return err;
  return out;
}

Result<std::vector<std::shared_ptr<data::GraphEdge>>> EdgesTouchingIDs(Run& run, const std::vector<Uuid>& ids,
                                                                       bool out_dir, bool in_dir,
                                                                       const ge::Pred& extra) {
  std::vector<std::shared_ptr<data::GraphEdge>> out;
  if (!out_dir && !in_dir) return out;
  IdSet seen;
  const size_t size = out_dir && in_dir ? kMaxIDsPerQuery / 2 : kMaxIDsPerQuery;
  auto err = ForBatches(ids, size, [&](std::vector<Uuid> batch) -> Error {
    ge::Pred dir = out_dir && in_dir ? ge::Or({EndIn(ge::FromNodeColumn, batch), EndIn(ge::ToNodeColumn, batch)})
                   : out_dir         ? EndIn(ge::FromNodeColumn, batch)
                                     : EndIn(ge::ToNodeColumn, batch);
    auto rows = run.db.GraphEdge()
                    .Query()
                    .Where(std::move(dir))
                    .Where(extra)
                    .With(ge::FromNode)
                    .With(ge::ToNode)
                    .Limit(run.meter.ReadLimit())
                    .All(run.ctx);
    if (!rows) return rows.error();
    if (auto e = TakeEdges(run, *rows)) return e;
    for (auto& e : *rows) {
      if (seen.insert(e->ID).second) out.push_back(std::move(e));
    }
    return {};
  });
  if (err) return err;
  return out;
}

Result<std::vector<std::shared_ptr<data::GraphEdge>>> CollectEdgesBetween(Run& run, const std::vector<Uuid>& ids) {
  // Most edges that leave the set end outside it: read the to-node ids
  // first and load whole rows only for the edges that stay inside.
  IdSet all(ids.begin(), ids.end());
  IdSet seen;
  std::vector<Uuid> kept;
  auto err = ForBatches(ids, kMaxIDsPerQuery, [&](std::vector<Uuid> batch) -> Error {
    auto rows = run.db.GraphEdge()
                    .Query()
                    .Where(EndIn(ge::FromNodeColumn, std::move(batch)))
                    .Where(OwnLiveEdge(run.caller.tenant))
                    .Limit(run.meter.ReadLimit())
                    .Select({ge::FieldID, ge::ToNodeColumn})
                    .ScanRows(run.ctx);
    if (!rows) return rows.error();
    if (auto e = run.meter.Take(rows->size(), rows->size() * kEdgeEndsBytes)) return e;
    for (auto& r : *rows) {
      const Uuid id = CellUuid(r[ge::FieldID]);
      if (all.contains(CellUuid(r[ge::ToNodeColumn])) && seen.insert(id).second) kept.push_back(id);
    }
    return {};
  });
  if (err) return err;
  std::vector<std::shared_ptr<data::GraphEdge>> out;
  err = ForBatches(kept, kMaxIDsPerQuery, [&](std::vector<Uuid> batch) -> Error {
    auto rows = run.db.GraphEdge().Query().Where(ge::ID.In(batch)).Where(OwnLiveEdge(run.caller.tenant)).All(run.ctx);
    if (!rows) return rows.error();
    if (auto e = TakeEdges(run, *rows)) return e;
    out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    return {};
  });
  if (err) return err;
  return out;
}

Result<Subgraph> SubgraphFromIDs(Run& run, const std::vector<Uuid>& ids) {
  Subgraph out;
  if (ids.empty()) return out;
  auto nodes = NodesByIDs(run, ids, OwnLiveNode(run.caller.tenant));
  if (!nodes) return Wrap(nodes.error(), "loading binding nodes: ");
  out.Nodes = std::move(*nodes);
  return out;
}

namespace {

Result<ge::Pred> JsonbEdgePredicate(const PropCondition& c) {
  for (const auto& seg : c.Path) {
    if (auto e = CheckPathSegment(seg)) return e;
  }
  if (c.Temporal && c.Path.size() == 1 && c.Path[0] == "created_at") {
    auto t = Time::ParseFlexible(c.Value);
    if (!t) {
      return Wrap(Errorf(ErrorKind::kInvalidInput, "unrecognised timestamp {} \u2014 try ISO-8601 (2025-01-01 or 2025-01-01T12:00:00Z)",
                         Quote(c.Value)),
                  "invalid edge timestamp: ");
    }
    const Time v = t->UTC();
    switch (static_cast<int>(c.Op)) {
      case 0: return ge::CreatedAt.EQ(v);
      case 1: return ge::CreatedAt.NEQ(v);
      case 2: return ge::CreatedAt.GTE(v);
      case 3: return ge::CreatedAt.LTE(v);
      case 6: return ge::CreatedAt.LT(v);
      case 7: return ge::CreatedAt.GT(v);
      default: return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for edge temporal field", static_cast<int>(c.Op));
    }
  }
  const char* op = OpText(c.Op);
  if (!op) return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for edge property", static_cast<int>(c.Op));
  const auto path = c.Path;
  const bool like = c.Op == CompOp::Contains || c.Op == CompOp::NotContains;
  if (like) {
    if (auto e = CheckContainsValue(c.Value)) return e;
  }
  const bool number = c.Kind == ValueKind::Number && !like;
  const std::string value = like ? ContainsPattern(c.Value) : c.Value;
  return ge::Pred{[=](Selector& s) {
    const std::string e = JsonTextPath(s.C(ge::FieldProperties), path).value();
    Frag f;
    if (like) {
      f = LikeFrag(s, e, c.Op == CompOp::NotContains, value);
    } else if (number) {
      f.Raw("CAST(" + e + " AS NUMERIC)").Raw(op).Raw("CAST(").Arg(value).Raw(" AS NUMERIC)");
    } else {
      f.Raw(e).Raw(op).Arg(value);
    }
    s.Where(std::move(f));
  }};
}

}  // namespace

namespace {

// The ids of the nodes among `ids` that pass `extra`, in batches: what a
// step before the last needs of its far ends.
Result<std::vector<Uuid>> NodeIDsByIDs(Run& run, const std::vector<Uuid>& ids, const gn::Pred& extra) {
  std::vector<Uuid> out;
  auto err = ForBatches(ids, kMaxIDsPerQuery, [&](std::vector<Uuid> batch) -> Error {
    auto found =
        run.db.GraphNode().Query().Where(gn::ID.In(batch)).Where(extra).Limit(run.meter.ReadLimit()).IDs(run.ctx);
    if (!found) return found.error();
    if (auto e = run.meter.Take(found->size(), found->size() * sizeof(Uuid) * 2)) return e;
    out.insert(out.end(), found->begin(), found->end());
    return {};
  });
  if (err) return err;
  return out;
}

std::vector<Uuid> EdgeIds(const std::vector<EdgeEnds>& edges) {
  std::vector<Uuid> out;
  out.reserve(edges.size());
  for (const auto& e : edges) out.push_back(e.id);
  return out;
}

}  // namespace

// Steps read edges by their ends only; whole records are loaded for the last
// step's answer alone. A step that reaches more far ends than the walk's node
// cap goes on from the first of them, and the answer is marked truncated.
Result<Subgraph> ExecuteHop(Run& run, const HopExpr& h) {
  const size_t cap = run.caller.from_node_cap;
  auto seeds = ExecuteNodeFilter(run, h.Seed, std::max(cap, cap + 1));
  if (!seeds) return seeds;
  bool cut = seeds->Nodes.size() > cap;
  if (cut) seeds->Nodes.resize(cap);
  std::vector<Uuid> frontier;
  for (const auto& n : seeds->Nodes) frontier.push_back(n->ID);
  seeds->Nodes.clear();
  Subgraph last;
  for (size_t i = 0; i < h.Steps.size(); ++i) {
    const auto& step = h.Steps[i];
    const bool final = i + 1 == h.Steps.size();
    if (frontier.empty()) {
      last = Subgraph{};
      break;
    }
    std::vector<ge::Pred> eps{OwnLiveEdge(run.caller.tenant)};
    if (!step.EdgeType.empty()) {
      eps.push_back(step.EdgeInclude ? ge::TypeName.EQ(step.EdgeType) : ge::TypeName.NEQ(step.EdgeType));
    }
    for (const auto& c : step.EdgeConds) {
      auto p = JsonbEdgePredicate(c);
      if (!p) return p.error();
      eps.push_back(std::move(*p));
    }
    const std::string where = fmt::format("traversing edges (step {}): ", step.EdgeType);
    const bool out = step.Dir == Direction::Out;
    auto edges = EdgeEndsTouchingIDs(run, frontier, out, !out, ge::And(std::move(eps)));
    if (!edges) return Wrap(edges.error(), where);
    last = Subgraph{};
    if (step.EndsOn == StepTerminus::Edges) {
      auto full = EdgesByIDs(run, EdgeIds(*edges));
      if (!full) return Wrap(full.error(), where);
      last.Edges = std::move(*full);
      frontier.clear();
      continue;
    }
    std::vector<Uuid> far;
    IdSet seen;
    for (const auto& e : *edges) {
      const Uuid& end = out ? e.to : e.from;
      if (!end.IsNil() && seen.insert(end).second) far.push_back(end);
    }
    const bool capped = far.size() > cap;
    if (capped) {
      far.resize(cap);
      seen = IdSet(far.begin(), far.end());
      cut = true;
    }
    if (far.empty()) {
      frontier.clear();
      continue;
    }
    std::vector<gn::Pred> nps{OwnLiveNode(run.caller.tenant)};
    if (!step.DestType.empty()) nps.push_back(NodeTypePredicate(step.DestType, step.DestInclude));
    std::vector<gn::Pred> dps;
    for (const auto& c : step.DestConds) {
      auto p = JsonbPredicate(c);
      if (!p) return p.error();
      dps.push_back(std::move(*p));
    }
    if (dps.size() == 1) {
      nps.push_back(std::move(dps[0]));
    } else if (dps.size() > 1) {
      nps.push_back(step.DestBoolOp == BoolOp::Or ? gn::Or(std::move(dps)) : gn::And(std::move(dps)));
    }
    if (!final) {
      auto ids = NodeIDsByIDs(run, far, gn::And(std::move(nps)));
      if (!ids) return Wrap(ids.error(), "querying destination nodes: ");
      frontier = std::move(*ids);
      continue;
    }
    auto nodes = NodesByIDs(run, far, gn::And(std::move(nps)));
    if (!nodes) return Wrap(nodes.error(), "querying destination nodes: ");
    frontier.clear();
    IdSet loaded;
    for (const auto& n : *nodes) {
      loaded.insert(n->ID);
      frontier.push_back(n->ID);
    }
    // Unfiltered, the step keeps every edge, also one whose far end did not
    // load; a cut step keeps only the edges to the far ends it went on with.
    const bool filtered = !step.DestType.empty() || !step.DestConds.empty();
    std::vector<Uuid> kept;
    for (const auto& e : *edges) {
      const Uuid& end = out ? e.to : e.from;
      if (filtered ? loaded.contains(end) : (!capped || seen.contains(end))) kept.push_back(e.id);
    }
    auto full = EdgesByIDs(run, kept);
    if (!full) return Wrap(full.error(), where);
    last.Edges = std::move(*full);
    last.Nodes = std::move(*nodes);
  }
  if (cut) {
    run.cut = true;
    last.Truncated = true;
  }
  return last;
}

Result<Subgraph> ExecuteFrom(Run& run, const FromExpr& f) {
  const size_t cap = run.caller.from_node_cap;
  auto seeds = ExecuteNodeFilter(run, f.Seed, std::max(cap, cap + 1));
  if (!seeds) return seeds;
  bool capped = seeds->Nodes.size() > cap;
  if (capped) seeds->Nodes.resize(cap);
  std::unordered_map<Uuid, std::pair<std::shared_ptr<data::GraphNode>, int64_t>, UuidHash> reached;
  std::vector<Uuid> order;
  std::vector<Uuid> frontier;
  for (auto& n : seeds->Nodes) {
    if (reached.emplace(n->ID, std::make_pair(n, 0)).second) {
      order.push_back(n->ID);
      frontier.push_back(n->ID);
    }
  }
  int64_t k = 0;
  while (!capped && !frontier.empty() && (!f.HasMaxHops || k < f.MaxHops)) {
    // Ends only: a candidate whose record cannot be read (another tenant's,
    // archived, a draft) is dropped by the load below, as an edge without
    // its end record would be passed over.
    auto outs = EdgeEndsTouchingIDs(run, frontier, true, false, OwnLiveEdge(run.caller.tenant));
    if (!outs) return Wrap(outs.error(), "recursive traversal outbound: ");
    auto ins = EdgeEndsTouchingIDs(run, frontier, false, true, OwnLiveEdge(run.caller.tenant));
    if (!ins) return Wrap(ins.error(), "recursive traversal inbound: ");
    std::vector<Uuid> candidates;
    IdSet seen;
    auto consider = [&](const Uuid& id) {
      if (!id.IsNil() && !reached.contains(id) && seen.insert(id).second) candidates.push_back(id);
    };
    for (const auto& e : *outs) consider(e.to);
    for (const auto& e : *ins) consider(e.from);
    if (candidates.empty()) break;
    auto nodes = NodesByIDs(run, candidates, OwnLiveNode(run.caller.tenant));
    if (!nodes) return Wrap(nodes.error(), "loading reachable nodes: ");
    ++k;
    frontier.clear();
    // Nothing else ends a walk over a large connected graph (a depth bound
    // only limits levels, each of which may hold most of it): keep at most
    // the cap and say the answer was cut. The levels before this one are
    // whole, so every node kept has its true level.
    if (reached.size() + nodes->size() > cap) {
      nodes->resize(cap - std::min(reached.size(), cap));
      capped = true;
    }
    for (auto& n : *nodes) {
      reached.emplace(n->ID, std::make_pair(n, k));
      order.push_back(n->ID);
      frontier.push_back(n->ID);
    }
    if (capped) break;
  }
  Subgraph out;
  out.Truncated = capped;
  if (capped) run.cut = true;
  std::vector<Uuid> kept;
  for (const auto& id : order) {
    const auto& [node, level] = reached.at(id);
    if (f.MinHops > 0 && level < f.MinHops) continue;
    kept.push_back(id);
    out.Nodes.push_back(node);
  }
  if (kept.empty()) return out;
  auto edges = CollectEdgesBetween(run, kept);
  if (!edges) return Wrap(edges.error(), "collecting subgraph edges: ");
  out.Edges = std::move(*edges);
  return out;
}

Result<Subgraph> ExecutePath(Run& run, const PathExpr& p) {
  if (p.From.TypeName.empty() || p.To.TypeName.empty()) return NewError("path: from and to seeds both required");
  auto from = ExecuteNodeFilter(run, p.From);
  if (!from) return Wrap(from.error(), "path: resolving from-seed: ");
  if (from->Nodes.empty()) return Subgraph{};
  auto to = ExecuteNodeFilter(run, p.To);
  if (!to) return Wrap(to.error(), "path: resolving to-seed: ");
  if (to->Nodes.empty()) return Subgraph{};

  constexpr int64_t kMaxDepth = 10;
  const int64_t depth = p.MaxDepth < 1 ? kMaxDepth : std::min(p.MaxDepth, kMaxDepth);
  IdSet targets;
  for (const auto& n : to->Nodes) targets.insert(n->ID);

  IdSet visited;
  std::vector<Uuid> frontier;
  for (const auto& n : from->Nodes) {
    if (targets.contains(n->ID)) {
      Subgraph out;
      out.Nodes.push_back(n);
      return out;
    }
    if (visited.insert(n->ID).second) frontier.push_back(n->ID);
  }

  // How each reached node was first reached; seeds have no entry.
  struct PredRef {
    Uuid prev, edge;
  };
  std::unordered_map<Uuid, PredRef, UuidHash> pred;
  std::optional<Uuid> reached;
  // The step an edge offers from the frontier: its end there (near) and the
  // other end, or none when neither end is in the frontier.
  auto step_of = [](const IdSet& in_frontier, const EdgeEnds& e, Uuid& near) -> std::optional<Uuid> {
    if (in_frontier.contains(e.from)) {
      near = e.from;
      return e.to;
    }
    if (in_frontier.contains(e.to)) {
      near = e.to;
      return e.from;
    }
    return std::nullopt;
  };
  for (int64_t j = 0; j < depth && !reached && !frontier.empty(); ++j) {
    if (visited.size() >= run.caller.path_visit_limit) break;
    const IdSet in_frontier(frontier.begin(), frontier.end());
    IdSet seen;
    std::vector<EdgeEnds> level;
    // Edges are judged in the loader's order, batch by batch. Until a target
    // is reached, no other node of the level decides anything about the
    // path, so each batch first looks for an edge to a target (whose record
    // must be readable) and the batches after it are never read; a level
    // without a target is then settled edge by edge in the same order.
    auto err = ForBatches(frontier, kMaxIDsPerQuery / 2, [&](std::vector<Uuid> batch) -> Error {
      if (reached) return {};
      auto edges = EdgeEndsOf(run, BatchEdges(run, std::move(batch), true, true, OwnLiveEdge(run.caller.tenant)));
      if (!edges) return edges.error();
      const size_t first = level.size();
      std::vector<Uuid> target_ends;
      for (const auto& e : *edges) {
        if (!seen.insert(e.id).second) continue;
        level.push_back(e);
        Uuid near;
        auto far = step_of(in_frontier, e, near);
        if (far && targets.contains(*far) && !visited.contains(*far)) target_ends.push_back(*far);
      }
      if (target_ends.empty()) return {};
      IdSet readable;
      if (auto e = AddReadableNodes(run, target_ends, readable)) return e;
      for (size_t i = first; i < level.size(); ++i) {
        Uuid near;
        auto far = step_of(in_frontier, level[i], near);
        if (far && targets.contains(*far) && readable.contains(*far)) {
          pred.emplace(*far, PredRef{near, level[i].id});
          reached = *far;
          break;
        }
      }
      return {};
    });
    if (!err && !reached) {
      std::vector<Uuid> unknown;
      IdSet asked;
      for (const auto& e : level) {
        Uuid near;
        auto far = step_of(in_frontier, e, near);
        if (far && !far->IsNil() && !visited.contains(*far) && asked.insert(*far).second) unknown.push_back(*far);
      }
      IdSet readable;
      err = AddReadableNodes(run, unknown, readable);
      std::vector<Uuid> next;
      for (const auto& e : level) {
        Uuid near;
        auto far = step_of(in_frontier, e, near);
        if (!far || !readable.contains(*far) || !visited.insert(*far).second) continue;
        pred.emplace(*far, PredRef{near, e.id});
        next.push_back(*far);
      }
      frontier = std::move(next);
    }
    if (err) return Wrap(err, fmt::format("path: fetching frontier edges at depth {}: ", j));
  }
  if (!reached) return Subgraph{};

  std::deque<Uuid> ids{*reached};
  std::vector<Uuid> chain;
  for (auto it = pred.find(*reached); it != pred.end(); it = pred.find(it->second.prev)) {
    chain.insert(chain.begin(), it->second.edge);
    ids.push_front(it->second.prev);
  }
  auto edges = EdgesByIDs(run, chain);
  if (!edges) return Wrap(edges.error(), "path: loading path edges: ");
  const std::vector<Uuid> order(ids.begin(), ids.end());
  auto nodes = NodesByIDs(run, order, OwnLiveNode(run.caller.tenant));
  if (!nodes) return Wrap(nodes.error(), "path: loading path nodes: ");
  std::unordered_map<Uuid, std::shared_ptr<data::GraphNode>, UuidHash> by_id;
  for (auto& n : *nodes) by_id.emplace(n->ID, std::move(n));
  Subgraph out;
  for (const auto& id : order) {
    if (auto it = by_id.find(id); it != by_id.end()) out.Nodes.push_back(it->second);
  }
  out.Edges = std::move(*edges);
  return out;
}

}  // namespace nq::nqql::detail
