// Loaders by id list (batched, so no query carries an unbounded IN list), the
// recursive `from` expansion and hop chains.
#include <algorithm>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "nqql/exec_internal.h"
#include "nqql/plan_sql.h"

namespace nq::nqql::detail {
namespace gn = data::graphnode;
namespace ge = data::graphedge;

Uuid EdgeFrom(const data::GraphEdge& e) { return e.FkGraphNodeOutboundEdges().value_or(Uuid()); }
Uuid EdgeTo(const data::GraphEdge& e) { return e.FkGraphNodeInboundEdges().value_or(Uuid()); }

namespace {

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

// The edge query of one batch of EdgeEndsTouchingIDs.
data::GraphEdgeQuery BatchEdges(Run& run, std::vector<Uuid> batch, bool out_dir, bool in_dir, const ge::Pred& extra) {
  ge::Pred dir = out_dir && in_dir ? ge::Or({plan::EdgeEndIn(true, batch), plan::EdgeEndIn(false, batch)})
                 : out_dir         ? plan::EdgeEndIn(true, std::move(batch))
                                   : plan::EdgeEndIn(false, std::move(batch));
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

// The edges that leave (out) or enter (in) the ids, each once, by their ends
// only: the walks need no more until they answer.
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
// Ends among `known` (records already loaded) are attached as copies of
// them, and only the others are loaded, as the loader would load them; a
// copy because the answer's projection trims its own records. Each end is
// one record shared by the edges of its batch, as the loader shares it.
Result<std::vector<std::shared_ptr<data::GraphEdge>>> EdgesByIDs(
    Run& run, const std::vector<Uuid>& ids, const std::vector<std::shared_ptr<data::GraphNode>>& known = {}) {
  std::unordered_map<Uuid, const data::GraphNode*, UuidHash> have;
  for (const auto& n : known) have.emplace(n->ID, n.get());
  std::unordered_map<Uuid, std::shared_ptr<data::GraphEdge>, UuidHash> by_id;
  auto err = ForBatches(ids, kMaxIDsPerQuery, [&](std::vector<Uuid> batch) -> Error {
    auto q = run.db.GraphEdge().Query().Where(ge::ID.In(batch));
    if (have.empty()) q.With(ge::FromNode).With(ge::ToNode);
    auto rows = q.All(run.ctx);
    if (!rows) return rows.error();
    if (!have.empty()) {
      std::unordered_map<Uuid, std::shared_ptr<data::GraphNode>, UuidHash> ends;
      std::vector<Uuid> missing;
      for (const auto& e : *rows) {
        for (const Uuid& end : {EdgeFrom(*e), EdgeTo(*e)}) {
          if (end.IsNil() || ends.contains(end)) continue;
          auto it = have.find(end);
          ends.emplace(end, it == have.end() ? nullptr : std::make_shared<data::GraphNode>(*it->second));
          if (it == have.end()) missing.push_back(end);
        }
      }
      if (!missing.empty()) {
        auto loaded = run.db.GraphNode().Query().Where(gn::ID.In(std::move(missing))).All(run.ctx);
        if (!loaded) return loaded.error();
        for (auto& n : *loaded) ends[n->ID] = std::move(n);
      }
      for (auto& e : *rows) {
        const std::pair<int, Uuid> sides[] = {{ge::FromNode.index, EdgeFrom(*e)}, {ge::ToNode.index, EdgeTo(*e)}};
        for (const auto& [edge, end] : sides) {
          e->ResetEdge(edge);
          auto it = ends.find(end);
          if (it != ends.end() && it->second) e->AddEdgeValue(edge, it->second);
        }
      }
    }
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

Result<std::vector<std::shared_ptr<data::GraphEdge>>> CollectEdgesBetween(Run& run, const std::vector<Uuid>& ids) {
  // Most edges that leave the set end outside it: read the to-node ids
  // first and load whole rows only for the edges that stay inside.
  IdSet all(ids.begin(), ids.end());
  IdSet seen;
  std::vector<Uuid> kept;
  auto index = indexwalk::EdgesBetween(run, ids);
  if (index) {
    if (auto e = run.meter.Take(index->first, index->first * kEdgeEndsBytes)) return e;
    kept = std::move(index->ids);
  }
  Error err = index ? Error() : ForBatches(ids, kMaxIDsPerQuery, [&](std::vector<Uuid> batch) -> Error {
    auto rows = run.db.GraphEdge()
                    .Query()
                    .Where(plan::EdgeEndIn(true, std::move(batch)))
                    .Where(plan::OwnLiveEdge(run.caller.tenant))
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
    auto rows = run.db.GraphEdge().Query().Where(ge::ID.In(batch)).Where(plan::OwnLiveEdge(run.caller.tenant)).All(run.ctx);
    if (!rows) return rows.error();
    if (auto e = TakeEdges(run, *rows)) return e;
    out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    return {};
  });
  if (err) return err;
  // Listed by id: the same list whichever reads found them.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
  return out;
}

Result<Subgraph> SubgraphFromIDs(Run& run, const std::vector<Uuid>& ids) {
  Subgraph out;
  if (ids.empty()) return out;
  auto nodes = NodesByIDs(run, ids, plan::OwnLiveNode(run.caller.tenant));
  if (!nodes) return Wrap(nodes.error(), "loading binding nodes: ");
  out.Nodes = std::move(*nodes);
  return out;
}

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

// The edges among `edges` whose rows meet `where`, in batches: a step's
// conditions on edge properties, checked on the rows of the edges the index
// found; counted as the SQL edge read counts the edges it finds.
Result<std::vector<EdgeEnds>> EdgesMeeting(Run& run, std::vector<EdgeEnds> edges, const ge::Pred& where) {
  IdSet met;
  auto err = ForBatches(EdgeIds(edges), kMaxIDsPerQuery, [&](std::vector<Uuid> batch) -> Error {
    auto found =
        run.db.GraphEdge().Query().Where(ge::ID.In(batch)).Where(where).Limit(run.meter.ReadLimit()).IDs(run.ctx);
    if (!found) return found.error();
    if (auto e = run.meter.Take(found->size(), found->size() * kEdgeEndsBytes)) return e;
    met.insert(found->begin(), found->end());
    return {};
  });
  if (err) return err;
  std::erase_if(edges, [&](const EdgeEnds& e) { return !met.contains(e.id); });
  return edges;
}

}  // namespace

// Steps read edges by their ends only, from the index where it can (a step's
// conditions on properties then checked on the candidates' rows), and whole
// records for the last step's answer alone. Every list a step makes is by
// id: its edges, its far ends (so a step that reaches more far ends than the
// walk's node cap goes on with the lowest ids, and the answer is marked
// truncated) and the answer's nodes and edges; so the index and the SQL walk
// answer alike.
Result<Subgraph> ExecuteHop(Run& run, const plan::Op& h, Subgraph seeds) {
  const size_t cap = run.caller.from_node_cap;
  bool cut = seeds.Nodes.size() > cap;
  if (cut) seeds.Nodes.resize(cap);
  std::vector<Uuid> frontier;
  for (const auto& n : seeds.Nodes) frontier.push_back(n->ID);
  seeds.Nodes.clear();
  auto by_id = [](const EdgeEnds& a, const EdgeEnds& b) { return a.id < b.id; };
  Subgraph last;
  for (size_t i = 0; i < h.steps.size(); ++i) {
    const auto& step = h.steps[i];
    const bool final = i + 1 == h.steps.size();
    if (frontier.empty()) {
      last = Subgraph{};
      break;
    }
    if (step.edge_error) return step.edge_error;
    const std::string where = fmt::format("traversing edges (step {}): ", step.label);
    std::vector<ge::Pred> eps{plan::OwnLiveEdge(run.caller.tenant)};
    if (step.edge_type) eps.push_back(plan::EdgeTypeWhere(*step.edge_type));
    for (const auto& c : step.edge_where) eps.push_back(plan::EdgeWhere(c));
    const ge::Pred edge_test = ge::And(std::move(eps));
    const bool out = step.dir == Direction::Out;
    std::vector<EdgeEnds> edges;
    if (auto index = indexwalk::HopEdges(run, step, frontier)) {
      if (step.edge_where.empty()) {
        if (auto e = run.meter.Take(index->size(), index->size() * kEdgeEndsBytes)) return Wrap(e, where);
        edges = std::move(*index);
      } else {
        auto met = EdgesMeeting(run, std::move(*index), edge_test);
        if (!met) return Wrap(met.error(), where);
        edges = std::move(*met);
      }
    } else {
      auto read = EdgeEndsTouchingIDs(run, frontier, out, !out, edge_test);
      if (!read) return Wrap(read.error(), where);
      edges = std::move(*read);
    }
    std::sort(edges.begin(), edges.end(), by_id);
    last = Subgraph{};
    if (step.ends_on == StepTerminus::Edges) {
      auto full = EdgesByIDs(run, EdgeIds(edges));
      if (!full) return Wrap(full.error(), where);
      last.Edges = std::move(*full);
      frontier.clear();
      continue;
    }
    std::vector<Uuid> far;
    IdSet seen;
    for (const auto& e : edges) {
      const Uuid& end = out ? e.to : e.from;
      if (!end.IsNil() && seen.insert(end).second) far.push_back(end);
    }
    std::sort(far.begin(), far.end());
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
    if (step.dest_error) return step.dest_error;
    std::vector<gn::Pred> nps{plan::OwnLiveNode(run.caller.tenant)};
    if (step.dest_type) nps.push_back(plan::NodeTypeWhere(*step.dest_type));
    if (step.dest_where) nps.push_back(plan::NodeWhere(*step.dest_where));
    const gn::Pred dest_test = gn::And(std::move(nps));
    // The index narrows the far ends to those the test may keep; what it
    // cannot judge (conditions on properties, the last step's rows) is read
    // in SQL for those alone.
    auto candidates = indexwalk::DestCandidates(run, step, far);
    if (!final) {
      if (candidates && !step.dest_where) {
        if (auto e = run.meter.Take(candidates->size(), candidates->size() * sizeof(Uuid) * 2)) {
          return Wrap(e, "querying destination nodes: ");
        }
        frontier = std::move(*candidates);
        continue;
      }
      auto ids = NodeIDsByIDs(run, candidates ? *candidates : far, dest_test);
      if (!ids) return Wrap(ids.error(), "querying destination nodes: ");
      frontier = std::move(*ids);
      std::sort(frontier.begin(), frontier.end());
      continue;
    }
    auto nodes = NodesByIDs(run, candidates ? *candidates : far, dest_test);
    if (!nodes) return Wrap(nodes.error(), "querying destination nodes: ");
    std::sort(nodes->begin(), nodes->end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
    frontier.clear();
    IdSet loaded;
    for (const auto& n : *nodes) {
      loaded.insert(n->ID);
      frontier.push_back(n->ID);
    }
    // Unfiltered, the step keeps every edge, also one whose far end did not
    // load; a cut step keeps only the edges to the far ends it went on with.
    const bool filtered = step.dest_type || step.dest_where;
    std::vector<Uuid> kept;
    for (const auto& e : edges) {
      const Uuid& end = out ? e.to : e.from;
      if (filtered ? loaded.contains(end) : (!capped || seen.contains(end))) kept.push_back(e.id);
    }
    auto full = EdgesByIDs(run, kept, *nodes);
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

Result<Subgraph> ExecuteFrom(Run& run, const plan::Op& f) {
  const size_t cap = run.caller.from_node_cap;
  auto seeds = RunScan(run, f.scan, std::max(cap, cap + 1));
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
  while (!capped && !frontier.empty() && (!f.has_max_hops || k < f.max_hops)) {
    // Ends only: a candidate whose record cannot be read (another tenant's,
    // archived, a draft) is dropped by the load below, as an edge without
    // its end record would be passed over.
    std::vector<Uuid> candidates;
    if (auto index = indexwalk::ExpandLevel(run, frontier, [&](const Uuid& id) { return reached.contains(id); })) {
      if (auto e = run.meter.Take(index->first, index->first * kEdgeEndsBytes)) {
        return Wrap(e, "recursive traversal outbound: ");
      }
      if (auto e = run.meter.Take(index->second, index->second * kEdgeEndsBytes)) {
        return Wrap(e, "recursive traversal inbound: ");
      }
      candidates = std::move(index->ids);
    } else {
      auto outs = EdgeEndsTouchingIDs(run, frontier, true, false, plan::OwnLiveEdge(run.caller.tenant));
      if (!outs) return Wrap(outs.error(), "recursive traversal outbound: ");
      auto ins = EdgeEndsTouchingIDs(run, frontier, false, true, plan::OwnLiveEdge(run.caller.tenant));
      if (!ins) return Wrap(ins.error(), "recursive traversal inbound: ");
      IdSet seen;
      auto consider = [&](const Uuid& id) {
        if (!id.IsNil() && !reached.contains(id) && seen.insert(id).second) candidates.push_back(id);
      };
      for (const auto& e : *outs) consider(e.to);
      for (const auto& e : *ins) consider(e.from);
    }
    if (candidates.empty()) break;
    ++k;
    frontier.clear();
    // Nothing else ends a walk over a large connected graph (a depth bound
    // only limits levels, each of which may hold most of it): keep at most
    // the cap and say the answer was cut. The levels before this one are
    // whole, so every node kept has its true level. A level is listed by id,
    // which is also what the cap keeps of it: when it may not fit, the ids
    // of its readable nodes are read first and the rows of those kept only.
    const size_t room = cap - std::min(reached.size(), cap);
    if (candidates.size() > room) {
      auto readable = NodeIDsByIDs(run, candidates, plan::OwnLiveNode(run.caller.tenant));
      if (!readable) return Wrap(readable.error(), "loading reachable nodes: ");
      candidates = std::move(*readable);
      if (candidates.size() > room) {
        std::sort(candidates.begin(), candidates.end());
        candidates.resize(room);
        capped = true;
      }
    }
    auto nodes = NodesByIDs(run, candidates, plan::OwnLiveNode(run.caller.tenant));
    if (!nodes) return Wrap(nodes.error(), "loading reachable nodes: ");
    std::sort(nodes->begin(), nodes->end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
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
    if (f.min_hops > 0 && level < f.min_hops) continue;
    kept.push_back(id);
    out.Nodes.push_back(node);
  }
  if (kept.empty()) return out;
  auto edges = CollectEdgesBetween(run, kept);
  if (!edges) return Wrap(edges.error(), "collecting subgraph edges: ");
  out.Edges = std::move(*edges);
  return out;
}

namespace {

constexpr size_t kPathBatch = kMaxIDsPerQuery / 2;

// The shortest path's walk in SQL, from the seeds (visited already) on.
Result<indexwalk::PathChain> SqlPath(Run& run, std::vector<Uuid> frontier, IdSet visited, const IdSet& targets,
                                     int64_t depth) {
  constexpr size_t kBatch = kPathBatch;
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
    const std::string where = fmt::format("path: fetching frontier edges at depth {}: ", j);
    // The frontier is read in batches, in its order; within a batch the
    // edges it reads first are judged in the order of their ids, whichever
    // reads found them. The first that reaches a readable target decides,
    // and the batches after it are not read; each node is reached by the
    // first edge to it. So of several shortest chains the one answered is
    // the same on every walk.
    std::vector<EdgeEnds> level;
    IdSet readable;
    auto far_of = [&](const EdgeEnds& e, Uuid& near) { return step_of(in_frontier, e, near); };
    // The far ends not visited yet of the level's edges from `first` on:
    // those that are targets, or all of them.
    auto ends = [&](size_t first, bool targets_only) {
      std::vector<Uuid> out;
      IdSet asked;
      for (size_t i = first; i < level.size(); ++i) {
        Uuid near;
        auto far = far_of(level[i], near);
        if (far && !far->IsNil() && !visited.contains(*far) && (!targets_only || targets.contains(*far)) &&
            asked.insert(*far).second) {
          out.push_back(*far);
        }
      }
      return out;
    };
    auto judge = [&](size_t first) {
      for (size_t i = first; i < level.size(); ++i) {
        Uuid near;
        auto far = far_of(level[i], near);
        if (far && targets.contains(*far) && !visited.contains(*far) && readable.contains(*far)) {
          pred.emplace(*far, PredRef{near, level[i].id});
          reached = *far;
          return;
        }
      }
    };
    auto by_id = [](const EdgeEnds& a, const EdgeEnds& b) { return a.id < b.id; };
    IdSet seen;
    auto err = ForBatches(frontier, kBatch, [&](std::vector<Uuid> batch) -> Error {
      if (reached) return {};
      auto edges =
          EdgeEndsOf(run, BatchEdges(run, std::move(batch), true, true, plan::OwnLiveEdge(run.caller.tenant)));
      if (!edges) return edges.error();
      const size_t first = level.size();
      for (const auto& e : *edges) {
        if (seen.insert(e.id).second) level.push_back(e);
      }
      std::sort(level.begin() + static_cast<std::ptrdiff_t>(first), level.end(), by_id);
      if (auto e = AddReadableNodes(run, ends(first, true), readable)) return e;
      judge(first);
      return {};
    });
    if (!err && !reached) err = AddReadableNodes(run, ends(0, false), readable);
    if (err) return Wrap(err, where);
    if (reached) break;
    std::vector<Uuid> next;
    for (const auto& e : level) {
      Uuid near;
      auto far = far_of(e, near);
      if (!far || !readable.contains(*far) || !visited.insert(*far).second) continue;
      pred.emplace(*far, PredRef{near, e.id});
      next.push_back(*far);
    }
    frontier = std::move(next);
  }
  indexwalk::PathChain out;
  if (!reached) return out;
  std::deque<Uuid> ids{*reached};
  for (auto it = pred.find(*reached); it != pred.end(); it = pred.find(it->second.prev)) {
    out.edges.insert(out.edges.begin(), it->second.edge);
    ids.push_front(it->second.prev);
  }
  out.nodes.assign(ids.begin(), ids.end());
  return out;
}

}  // namespace

Result<Subgraph> ExecutePath(Run& run, const plan::Op& p) {
  auto from = RunScan(run, p.scan);
  if (!from) return Wrap(from.error(), "path: resolving from-seed: ");
  if (from->Nodes.empty()) return Subgraph{};
  auto to = RunScan(run, p.to);
  if (!to) return Wrap(to.error(), "path: resolving to-seed: ");
  if (to->Nodes.empty()) return Subgraph{};

  constexpr int64_t kMaxDepth = 10;
  const int64_t depth = p.depth < 1 ? kMaxDepth : std::min(p.depth, kMaxDepth);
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

  auto walk = indexwalk::ShortestPath(run, frontier, targets, depth, kPathBatch,
                                     [&](const std::vector<Uuid>& ids, IdSet& readable) {
                                       return AddReadableNodes(run, ids, readable);
                                     });
  if (!walk) walk = SqlPath(run, std::move(frontier), std::move(visited), targets, depth);
  if (!*walk) return walk->error();
  const auto& [order, chain] = **walk;
  if (order.empty()) return Subgraph{};
  auto nodes = NodesByIDs(run, order, plan::OwnLiveNode(run.caller.tenant));
  if (!nodes) return Wrap(nodes.error(), "path: loading path nodes: ");
  auto edges = EdgesByIDs(run, chain, *nodes);
  if (!edges) return Wrap(edges.error(), "path: loading path edges: ");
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
