// Traversal interceptors of graph-node and graph-edge queries: a function that
// runs while such a query is prepared (also when the rows are reached along
// another entity's edge) and may add predicates to it. The draft filter of the
// server is built from them, with the include-drafts mark below.
#pragma once

#include "data/client.h"
#include "data/entity.h"
#include "data/gen/client_fwd.h"

#include <functional>

namespace nq::data {

namespace intercept {

// Registered with Intercept on the graph-node entity client. It does not wrap
// the query's execution; Traverse calls the function for a graph-node query
// and refuses any other with "unexpected query type %T. expect *data.GraphNodeQuery".
class TraverseGraphNode : public InterceptorBase {
 public:
  using Func = std::function<Error(const Context&, GraphNodeQuery&)>;
  explicit TraverseGraphNode(Func f) : f_(std::move(f)) {}
  Querier Intercept(Querier next) override { return next; }
  bool IsTraverser() const override { return true; }
  Error Traverse(const Context& ctx, QueryBase& q) override;

 private:
  Func f_;
};

// The same for graph-edge queries.
class TraverseGraphEdge : public InterceptorBase {
 public:
  using Func = std::function<Error(const Context&, GraphEdgeQuery&)>;
  explicit TraverseGraphEdge(Func f) : f_(std::move(f)) {}
  Querier Intercept(Querier next) override { return next; }
  bool IsTraverser() const override { return true; }
  Error Traverse(const Context& ctx, QueryBase& q) override;

 private:
  Func f_;
};

// The server's draft filter: every graph-node and graph-edge query of `db`
// (and of clients and transactions made from it) leaves out draft rows
// unless its context includes them.
void HideDrafts(const Client& db);
// The traversal interceptors on graph-node (graph-edge) queries of `db`:
// none, the draft filter alone, or others as well.
enum class Traversers { kNone, kDraftFilter, kOther };
Traversers GraphNodeTraversers(const Client& db);
Traversers GraphEdgeTraversers(const Client& db);

// A child context whose graph queries include draft rows.
Context WithDrafts(const Context& ctx);
// Whether the context carries the include-drafts mark, set to true.
bool DraftsIncluded(const Context& ctx);

}  // namespace intercept
}  // namespace nq::data
