#include "data/intercept.h"

#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"

namespace nq::data::intercept {

namespace {

template <class Q>
Error Dispatch(const std::function<Error(const Context&, Q&)>& f, const Context& ctx, QueryBase& q,
               const EntityDesc& want) {
  if (auto* typed = dynamic_cast<Q*>(&q)) return f(ctx, *typed);
  return Errorf("unexpected query type {}. expect {}", QueryTypeName(q.Desc()), QueryTypeName(want));
}

const ContextKey<bool> kIncludeDrafts{"data.include_drafts"};

// The draft filter of graph-node queries, told apart from other traversers.
class DraftNodeFilter : public TraverseGraphNode {
 public:
  using TraverseGraphNode::TraverseGraphNode;
};

}  // namespace

Error TraverseGraphNode::Traverse(const Context& ctx, QueryBase& q) {
  return Dispatch(f_, ctx, q, GraphNodeDescriptor());
}

Error TraverseGraphEdge::Traverse(const Context& ctx, QueryBase& q) {
  return Dispatch(f_, ctx, q, GraphEdgeDescriptor());
}

void HideDrafts(const Client& db) {
  db.GraphNode().Intercept({std::make_shared<DraftNodeFilter>([](const Context& ctx, GraphNodeQuery& q) -> Error {
    if (!DraftsIncluded(ctx)) q.Where(graphnode::Draft.EQ(false));
    return Error();
  })});
  db.GraphEdge().Intercept({std::make_shared<TraverseGraphEdge>([](const Context& ctx, GraphEdgeQuery& q) -> Error {
    if (!DraftsIncluded(ctx)) q.Where(graphedge::Draft.EQ(false));
    return Error();
  })});
}

NodeTraversers GraphNodeTraversers(const Client& db) {
  auto found = NodeTraversers::kNone;
  for (const auto& i : db.config().reg->inters[GraphNodeDescriptor().index]) {
    if (!i->IsTraverser()) continue;
    if (!dynamic_cast<const DraftNodeFilter*>(i.get())) return NodeTraversers::kOther;
    found = NodeTraversers::kDraftFilter;
  }
  return found;
}

Context WithDrafts(const Context& ctx) { return ctx.WithValue(kIncludeDrafts, true); }

bool DraftsIncluded(const Context& ctx) {
  const bool* v = ctx.Value(kIncludeDrafts);
  return v && *v;
}

}  // namespace nq::data::intercept
