// The walks' reads of edge ends from the tenant's adjacency index, standing
// for the SQL reads of traverse.cc where they give the same ids and count the
// same rows. The walks list what they answer in an order of their own (by
// id), so which reads found the rows does not show in the answer.
#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "data/intercept.h"
#include "nqql/exec_internal.h"

namespace nq::nqql::detail::indexwalk {

namespace {

using graph::TenantAdjacency;

// Whether the reads of `db` in this context see draft rows of nodes (edges).
bool DraftsSeen(const Run& run, data::intercept::Traversers t) {
  return t == data::intercept::Traversers::kNone || data::intercept::DraftsIncluded(run.ctx);
}

bool NodeDrafts(const Run& run) { return DraftsSeen(run, data::intercept::GraphNodeTraversers(run.db)); }
bool EdgeDrafts(const Run& run) { return DraftsSeen(run, data::intercept::GraphEdgeTraversers(run.db)); }

// The dense ids of the frontier, none when one is not in the index (a row
// written after the index's generation was read).
std::optional<std::vector<uint32_t>> Dense(const TenantAdjacency& a, const std::vector<Uuid>& ids) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto n = a.Node(id);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// A type test over the index's type numbers.
struct TypeMatch {
  bool include = true;
  std::vector<uint32_t> types;
  bool operator()(uint32_t t) const {
    const bool listed = std::find(types.begin(), types.end(), t) != types.end();
    return include ? listed : !listed;
  }
};
TypeMatch MatchOf(const TenantAdjacency& a, const plan::TypeTest& t) {
  TypeMatch m{t.include, {}};
  for (const auto& name : t.names) {
    if (auto n = a.Type(name)) m.types.push_back(*n);
  }
  return m;
}

}  // namespace

const graph::TenantAdjacency* For(Run& run) {
  if (!run.caller.adjacency || run.ctx.Err()) return nullptr;
  if (!run.adjacency) run.adjacency = run.caller.adjacency->Current(run.ctx, run.db, run.caller.tenant);
  return run.adjacency->get();
}

std::optional<Reads> ExpandLevel(Run& run, const std::vector<Uuid>& frontier,
                                const std::function<bool(const Uuid&)>& reached) {
  const TenantAdjacency* a = For(run);
  if (!a) return std::nullopt;
  auto dense = Dense(*a, frontier);
  if (!dense) return std::nullopt;
  const bool drafts = EdgeDrafts(run);
  size_t outs = 0, ins = 0;
  std::vector<Uuid> candidates;
  std::vector<char> considered(a->nodes(), 0);
  auto consider = [&](uint32_t n) {
    if (considered[n]) return;
    considered[n] = 1;
    if (!reached(a->NodeID(n))) candidates.push_back(a->NodeID(n));
  };
  for (uint32_t n : *dense) {
    for (uint32_t e : a->Out(n)) {
      if (!a->LiveEdge(e, drafts)) continue;
      ++outs;
      consider(a->EdgeTo(e));
    }
  }
  for (uint32_t n : *dense) {
    for (uint32_t e : a->In(n)) {
      if (!a->LiveEdge(e, drafts)) continue;
      ++ins;
      consider(a->EdgeFrom(e));
    }
  }
  return Reads{std::move(candidates), outs, ins};
}

std::optional<Reads> EdgesBetween(Run& run, const std::vector<Uuid>& ids) {
  const TenantAdjacency* a = For(run);
  if (!a) return std::nullopt;
  auto dense = Dense(*a, ids);
  if (!dense) return std::nullopt;
  const bool drafts = EdgeDrafts(run);
  std::vector<char> inside(a->nodes(), 0);
  for (uint32_t n : *dense) inside[n] = 1;
  size_t read = 0;
  std::vector<Uuid> kept;
  std::vector<char> done(a->nodes(), 0);
  for (uint32_t n : *dense) {
    if (done[n]) continue;  // an id given twice is read once by the SQL too
    done[n] = 1;
    for (uint32_t e : a->Out(n)) {
      if (!a->LiveEdge(e, drafts)) continue;
      ++read;
      if (inside[a->EdgeTo(e)]) kept.push_back(a->EdgeID(e));
    }
  }
  return Reads{std::move(kept), read, 0};
}

std::optional<std::vector<EdgeEnds>> HopEdges(Run& run, const plan::HopStep& step, const std::vector<Uuid>& frontier) {
  const TenantAdjacency* a = For(run);
  if (!a) return std::nullopt;
  auto dense = Dense(*a, frontier);
  if (!dense) return std::nullopt;
  const bool drafts = EdgeDrafts(run);
  const bool out = step.dir == Direction::Out;
  std::optional<TypeMatch> edge_type;
  if (step.edge_type) edge_type = MatchOf(*a, *step.edge_type);
  std::vector<EdgeEnds> r;
  std::vector<char> asked(a->nodes(), 0);
  for (uint32_t n : *dense) {
    if (asked[n]) continue;  // an id given twice is read once by the SQL too
    asked[n] = 1;
    for (uint32_t e : out ? a->Out(n) : a->In(n)) {
      if (!a->LiveEdge(e, drafts) || (edge_type && !(*edge_type)(a->EdgeType(e)))) continue;
      r.push_back(EdgeEnds{a->EdgeID(e), a->NodeID(a->EdgeFrom(e)), a->NodeID(a->EdgeTo(e))});
    }
  }
  return r;
}

std::optional<std::vector<Uuid>> DestCandidates(Run& run, const plan::HopStep& step, const std::vector<Uuid>& far) {
  const TenantAdjacency* a = For(run);
  if (!a) return std::nullopt;
  auto dense = Dense(*a, far);
  if (!dense) return std::nullopt;
  const bool drafts = NodeDrafts(run);
  std::optional<TypeMatch> dest_type;
  if (step.dest_type) dest_type = MatchOf(*a, *step.dest_type);
  std::vector<Uuid> out;
  for (uint32_t n : *dense) {
    if (a->LiveNode(n, drafts) && (!dest_type || (*dest_type)(a->NodeType(n)))) out.push_back(a->NodeID(n));
  }
  return out;
}

// The walk keeps its state in arrays over the index's node numbers; a level
// is read batch after batch of its frontier. A batch's rows are the live
// edges touching it (out-edges of its nodes, and in-edges whose other end is
// not in the same batch), the edges with one end in the frontier the steps
// it offers; an edge with both ends in the frontier offers none (its far end
// is visited). The target edge with the lowest id of the first batch that
// has one decides; only a level without it is put in order (each far end by
// the first edge to reach it: batch, then edge id) for the next frontier.
std::optional<Result<PathChain>> ShortestPath(Run& run, const std::vector<Uuid>& seeds, const IdSet& targets,
                                              int64_t depth, size_t batch, const AskReadable& ask) {
  const TenantAdjacency* a = For(run);
  if (!a) return std::nullopt;
  auto dense = Dense(*a, seeds);
  if (!dense) return std::nullopt;
  const bool edge_drafts = EdgeDrafts(run), node_drafts = NodeDrafts(run);
  const size_t nodes = a->nodes();
  constexpr uint32_t kNone = UINT32_MAX;
  constexpr uint8_t kVisited = 1, kTarget = 2;
  std::vector<uint8_t> mark(nodes, 0);
  for (const auto& t : targets) {
    if (auto n = a->Node(t)) mark[*n] |= kTarget;
  }
  std::vector<uint32_t> at(nodes, kNone);  // place in the frontier
  // Per node: the last batch (or level) that listed it, so a list holds it once.
  std::vector<uint32_t> listed(nodes, 0);
  uint32_t list_no = 0;
  auto pred_near = std::make_unique_for_overwrite<uint32_t[]>(nodes);
  auto pred_edge = std::make_unique_for_overwrite<uint32_t[]>(nodes);
  std::vector<uint32_t> frontier = std::move(*dense);
  for (uint32_t n : frontier) {
    mark[n] |= kVisited;
    pred_edge[n] = kNone;
  }
  size_t visited = frontier.size();

  struct Step {
    uint32_t far, near, edge;
  };
  // The steps a frontier node offers (far end not visited), out-edges first.
  auto steps_of = [&](uint32_t n, auto&& f) {
    for (uint32_t e : a->Out(n)) {
      if (a->LiveEdge(e, edge_drafts) && !(mark[a->EdgeTo(e)] & kVisited)) f(Step{a->EdgeTo(e), n, e});
    }
    for (uint32_t e : a->In(n)) {
      if (a->LiveEdge(e, edge_drafts) && !(mark[a->EdgeFrom(e)] & kVisited)) f(Step{a->EdgeFrom(e), n, e});
    }
  };
  PathChain out;
  std::optional<Step> hit;
  for (int64_t j = 0; j < depth && !hit && !frontier.empty(); ++j) {
    if (visited >= run.caller.path_visit_limit) break;
    const std::string where = fmt::format("path: fetching frontier edges at depth {}: ", j);
    for (size_t i = 0; i < frontier.size(); ++i) at[frontier[i]] = static_cast<uint32_t>(i);
    IdSet foreign_readable;
    auto readable = [&](uint32_t n) {
      const uint8_t f = a->NodeFlags(n);
      if (f & TenantAdjacency::kForeign) return foreign_readable.contains(a->NodeID(n));
      return node_drafts || !(f & TenantAdjacency::kDraft);
    };
    // The readability read of the SQL walk for these far ends: counted for
    // the tenant's nodes, asked for the others.
    auto found = [&](const std::vector<uint32_t>& ends) -> Error {
      size_t n = 0;
      std::vector<Uuid> foreign;
      for (uint32_t f : ends) {
        if (a->NodeFlags(f) & TenantAdjacency::kForeign) {
          foreign.push_back(a->NodeID(f));
        } else {
          n += readable(f);
        }
      }
      if (auto e = run.meter.Take(n, n * sizeof(Uuid) * 2)) return e;
      return foreign.empty() ? Error() : ask(foreign, foreign_readable);
    };
    const size_t batches = (frontier.size() + batch - 1) / batch;
    auto batch_of = [&](uint32_t n) { return at[n] == kNone ? SIZE_MAX : at[n] / batch; };
    for (size_t b = 0; b < batches && !hit; ++b) {
      const size_t first = b * batch, last = std::min(frontier.size(), first + batch);
      size_t rows = 0;
      for (size_t k = first; k < last; ++k) {
        const uint32_t n = frontier[k];
        for (uint32_t e : a->Out(n)) rows += a->LiveEdge(e, edge_drafts);
        for (uint32_t e : a->In(n)) rows += a->LiveEdge(e, edge_drafts) && batch_of(a->EdgeFrom(e)) != b;
      }
      if (auto e = run.meter.Take(rows, rows * kEdgeEndsBytes)) return Wrap(e, where);
      std::vector<Step> to_targets;
      std::vector<uint32_t> asked;
      ++list_no;
      for (size_t k = first; k < last; ++k) {
        steps_of(frontier[k], [&](const Step& s) {
          if (!(mark[s.far] & kTarget)) return;
          to_targets.push_back(s);
          if (std::exchange(listed[s.far], list_no) != list_no) asked.push_back(s.far);
        });
      }
      if (to_targets.empty()) continue;
      if (auto e = found(asked)) return Wrap(e, where);
      for (const auto& s : to_targets) {
        if (readable(s.far) && (!hit || a->EdgeID(s.edge) < a->EdgeID(hit->edge))) hit = s;
      }
    }
    if (hit) {
      pred_near[hit->far] = hit->near;
      pred_edge[hit->far] = hit->edge;
      break;
    }
    // No target in this level: its far ends, each reached by its first edge.
    std::vector<Step> level;
    ++list_no;
    const bool more = j + 1 < depth;
    for (size_t b = 0; b < batches; ++b) {
      std::vector<Step> steps;
      for (size_t k = b * batch; k < std::min(frontier.size(), (b + 1) * batch); ++k) {
        steps_of(frontier[k], [&](const Step& s) { steps.push_back(s); });
      }
      if (more) {
        std::sort(steps.begin(), steps.end(),
                  [&](const Step& x, const Step& y) { return a->EdgeID(x.edge) < a->EdgeID(y.edge); });
      }
      for (const auto& s : steps) {
        if (std::exchange(listed[s.far], list_no) != list_no) level.push_back(s);
      }
    }
    std::vector<uint32_t> ends;
    ends.reserve(level.size());
    for (const auto& s : level) ends.push_back(s.far);
    if (auto e = found(ends)) return Wrap(e, where);
    for (uint32_t n : frontier) at[n] = kNone;
    frontier.clear();
    if (!more) break;
    for (const auto& s : level) {
      if (!readable(s.far)) continue;
      mark[s.far] |= kVisited;
      pred_near[s.far] = s.near;
      pred_edge[s.far] = s.edge;
      frontier.push_back(s.far);
      ++visited;
    }
  }
  if (!hit) return Result<PathChain>(std::move(out));
  for (uint32_t n = hit->far;; n = pred_near[n]) {
    out.nodes.push_back(a->NodeID(n));
    if (pred_edge[n] == kNone) break;
    out.edges.push_back(a->EdgeID(pred_edge[n]));
  }
  std::reverse(out.nodes.begin(), out.nodes.end());
  std::reverse(out.edges.begin(), out.edges.end());
  return Result<PathChain>(std::move(out));
}

}  // namespace nq::nqql::detail::indexwalk
