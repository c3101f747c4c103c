// The walks' reads of edge ends from the tenant's adjacency index, standing
// for the SQL reads of traverse.cc where they give the same ids and count the
// same rows. The walks list what they answer in an order of their own (by
// id), so which reads found the rows does not show in the answer.
#include <algorithm>
#include <utility>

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

std::optional<PathReads> PathLevel(Run& run, const std::vector<Uuid>& frontier, size_t batch) {
  const TenantAdjacency* a = For(run);
  if (!a) return std::nullopt;
  auto dense = Dense(*a, frontier);
  if (!dense) return std::nullopt;
  const bool edge_drafts = EdgeDrafts(run), node_drafts = NodeDrafts(run);
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> at(a->nodes(), kNone);  // place in the frontier
  for (size_t i = 0; i < dense->size(); ++i) {
    if (at[(*dense)[i]] == kNone) at[(*dense)[i]] = static_cast<uint32_t>(i);
  }
  PathReads r;
  r.rows.assign((dense->size() + batch - 1) / batch, 0);
  std::vector<char> seen(a->edges(), 0), judged(a->nodes(), 0);
  // A frontier node's edges not seen yet are first read by its batch: the
  // nodes come in the frontier's order.
  auto take = [&](uint32_t e) {
    if (seen[e] || !a->LiveEdge(e, edge_drafts)) return;
    seen[e] = 1;
    const uint32_t from = a->EdgeFrom(e), to = a->EdgeTo(e);
    const bool from_in = at[from] != kNone, to_in = at[to] != kNone;
    const size_t from_batch = from_in ? at[from] / batch : SIZE_MAX, to_batch = to_in ? at[to] / batch : SIZE_MAX;
    if (from_in) ++r.rows[from_batch];
    if (to_in && to_batch != from_batch) ++r.rows[to_batch];
    r.batch.push_back(std::min(from_batch, to_batch));
    const uint32_t far = from_in ? to : from;
    if (!std::exchange(judged[far], 1)) {
      const uint8_t f = a->NodeFlags(far);
      if (f & TenantAdjacency::kForeign) {
        r.foreign.insert(a->NodeID(far));
      } else if (node_drafts || !(f & TenantAdjacency::kDraft)) {
        r.readable.insert(a->NodeID(far));
      }
    }
    r.edges.push_back(EdgeEnds{a->EdgeID(e), a->NodeID(from), a->NodeID(to)});
  };
  for (uint32_t n : *dense) {
    for (uint32_t e : a->Out(n)) take(e);
    for (uint32_t e : a->In(n)) take(e);
  }
  return r;
}

}  // namespace nq::nqql::detail::indexwalk
