/*
 * Runs typed callbacks on graph-node and graph-edge queries and builds the draft filter from them.
 * HideDrafts registers one filter per entity; when Traverse hands it a query, the filter checks
 * the context for the mark set by WithDrafts and otherwise adds a predicate. The Traversers
 * functions recognise these filters by their C++ type.
 */
#include "data/intercept.h"

#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"

namespace nq::data::intercept {

namespace {

// `want` serves only the error text; the cast to Q decides whether f runs.
template <class Q>
Error Dispatch(const std::function<Error(const Context&, Q&)>& f, const Context& ctx, QueryBase& q,
               const EntityDesc& want) {
  if (auto* typed = dynamic_cast<Q*>(&q)) return f(ctx, *typed);
  return Errorf("unexpected query type {}. expect {}", QueryTypeName(q.Desc()), QueryTypeName(want));
}

const ContextKey<bool> kIncludeDrafts{"data.include_drafts"};

// The draft filters, told apart from other traversers.
class DraftNodeFilter : public TraverseGraphNode {
 public:
  using TraverseGraphNode::TraverseGraphNode;
};
class DraftEdgeFilter : public TraverseGraphEdge {
 public:
  using TraverseGraphEdge::TraverseGraphEdge;
};

template <class Filter>
Traversers TraversersOf(const Client& db, const EntityDesc& d) {
  auto found = Traversers::kNone;
  for (const auto& i : db.config().reg->inters[d.index]) {
    if (!i->IsTraverser()) continue;
    // One foreign traverser settles the answer: a draft filter plus another gives kOther, while
    // two draft filters still give kDraftFilter.
    if (!dynamic_cast<const Filter*>(i.get())) return Traversers::kOther;
    found = Traversers::kDraftFilter;
  }
  return found;
}

}  // namespace

Error TraverseGraphNode::Traverse(const Context& ctx, QueryBase& q) {
  return Dispatch(f_, ctx, q, GraphNodeDescriptor());
}

Error TraverseGraphEdge::Traverse(const Context& ctx, QueryBase& q) {
  return Dispatch(f_, ctx, q, GraphEdgeDescriptor());
}

void HideDrafts(const Client& db) {
  db.GraphNode().Intercept({std::make_shared<DraftNodeFilter>([](const Context& ctx, GraphNodeQuery& q) -> Error {
    // Checked on each run, so one registered filter serves contexts with and without the mark.
    if (!DraftsIncluded(ctx)) q.Where(graphnode::Draft.EQ(false));
    return Error();
  })});
  db.GraphEdge().Intercept({std::make_shared<DraftEdgeFilter>([](const Context& ctx, GraphEdgeQuery& q) -> Error {
    if (!DraftsIncluded(ctx)) q.Where(graphedge::Draft.EQ(false));
    return Error();
  })});
}

Traversers GraphNodeTraversers(const Client& db) { return TraversersOf<DraftNodeFilter>(db, GraphNodeDescriptor()); }

Traversers GraphEdgeTraversers(const Client& db) { return TraversersOf<DraftEdgeFilter>(db, GraphEdgeDescriptor()); }

Context WithDrafts(const Context& ctx) { return ctx.WithValue(kIncludeDrafts, true); }

bool DraftsIncluded(const Context& ctx) {
  const bool* v = ctx.Value(kIncludeDrafts);
  // A null pointer counts as false, so drafts stay hidden.
  return v && *v;
}

}  // namespace nq::data::intercept
