// Running a parsed document for one tenant: the result record, the error kinds
// a caller tells apart, and the entry points. Every read goes through the
// database client (drafts left out by its interceptors); only mutation and
// delete documents write, each in one transaction.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "graph/pendingchange.h"
#include "nqql/doc.h"

namespace nq::graph {
class AdjacencyIndex;
class FollowupQueue;
}

namespace nq::nqql {

// What a mutation did to its subject node.
struct MutationInfo {
  bool SubjectCreated = false;
  std::string SubjectID;  // canonical lower-case UUID text
  bool Queued = false;    // waits for the cluster owners' review
  std::string PendingChangeID;
  bool SubjectDraft = false;  // told for a queued change only
  // {"subject_created", "subject_id"} and the other three only when set.
  nlohmann::ordered_json ToJson() const;
};

struct Subgraph {
  std::vector<std::shared_ptr<data::GraphNode>> Nodes;
  std::vector<std::shared_ptr<data::GraphEdge>> Edges;
  bool Truncated = false;
  std::optional<nqql::MutationInfo> Mutation;  // mutation documents only
};

// {"nodes": [...], "edges": [...]} and "truncated" only when set.
nlohmann::ordered_json SubgraphJson(const Subgraph& g);

class ArgumentError : public ErrorBase {
 public:
  explicit ArgumentError(std::string m) : Msg(std::move(m)) {}
  std::string Message() const override { return Msg; }
  const char* TypeName() const override { return "*nqql.ArgumentError"; }
  ErrorKind Kind() const override { return ErrorKind::kInvalidInput; }
  std::string Msg;
};

class PermissionError : public ErrorBase {
 public:
  explicit PermissionError(std::string m) : Msg(std::move(m)) {}
  std::string Message() const override { return Msg; }
  const char* TypeName() const override { return "*nqql.PermissionError"; }
  ErrorKind Kind() const override { return ErrorKind::kForbidden; }
  std::string Msg;
};

// An edge line of a mutation whose target matches no node of the tenant:
// "target node %q not found (%s)" with the target type and its condition
// written as path="value".
class MutationTargetNotFound : public ErrorBase {
 public:
  MutationTargetNotFound(std::string type, std::string cond) : Type(std::move(type)), Cond(std::move(cond)) {}
  std::string Message() const override;
  const char* TypeName() const override { return "*nqql.MutationTargetNotFound"; }
  ErrorKind Kind() const override { return ErrorKind::kNotFound; }
  std::string Type;
  std::string Cond;
};

// What one execution may cost. The walks stop at their node cap and say so
// (the answer is marked truncated); reading past `max_visited` rows or
// holding more than `max_bytes` of records ends the execution with a
// BoundError, as does a walk cut short where a part answer would be wrong (a
// count, a let, the right side of a difference).
struct QueryBounds {
  // Node and edge rows read, over every statement of the execution.
  size_t max_visited = 500000;
  // Approximate bytes of the node and edge records held at once.
  size_t max_bytes = size_t{256} << 20;
  // Nodes in an answer: a larger limit (or none) is cut to this, and the
  // answer is marked truncated.
  size_t max_rows = 10000;
  // The time an execution may take. The caller's context carries it as its
  // deadline; the error of an execution that passed it names it.
  std::chrono::seconds timeout{30};
};

// A query that would cost more than its bounds; the text says which bound.
class BoundError : public ErrorBase {
 public:
  explicit BoundError(std::string m) : Msg(std::move(m)) {}
  std::string Message() const override { return Msg; }
  const char* TypeName() const override { return "*nqql.BoundError"; }
  ErrorKind Kind() const override { return ErrorKind::kUnprocessable; }
  std::string Msg;
};

// Who runs a query: the tenant whose graph it reads, the acting user (nil when
// none), the TLP clearance and whether it may write.
struct Caller {
  Uuid tenant;
  Uuid actor;
  std::string clearance;
  bool may_write = false;
  QueryBounds bounds{};
  // A `from` expansion stops after this many nodes, and a hop chain keeps at
  // most this many seeds and far-end nodes of each step; the answer is then
  // marked truncated.
  size_t from_node_cap = 10000;
  // A shortest-path search starts no further level once it has visited this
  // many nodes, and answers no path.
  size_t path_visit_limit = 10000;
  // Where the writers announce their effects; each may be null.
  events::Hub* hub = nullptr;                                // queued reviews
  pendingchange::ClusterOwnerNotifier notify_owners = nullptr;  // the owners of a queued review
  graph::FollowupQueue* followups = nullptr;                 // watch-list matchers of created nodes
  // The tenants' adjacency indexes the walks read where they give what the
  // SQL walk gives; null: every walk in SQL.
  graph::AdjacencyIndex* adjacency = nullptr;
};

// Parameter values by name (without "$"): a JSON object, or null for none.
using Params = nlohmann::json;

// Runs the document; parameters are bound into it in place, so a document is
// run once. The context's deadline reaches every database call.
//
// A failure carries the kind its caller answers by, with the text the caller
// is shown: forbidden (a PermissionError's text), invalid input (an
// ArgumentError's text; a fault of a condition; a stored value that the
// database cannot convert for a comparison), not found (an unknown subject
// or target of a mutation), unprocessable (a BoundError's text), unavailable
// (the deadline passed, with a text naming the time; the database is
// unreachable). Everything else is internal, its text for the log alone.
Result<Subgraph> ExecuteWithParams(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller,
                                   const Params& params);
Result<Subgraph> Execute(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller);

// Building blocks shared by the executors; exposed for tests.
Error ResolveParams(Doc& doc, const Params& params);
void ApplyLimitOffset(Subgraph& g, std::optional<int64_t> limit, std::optional<int64_t> offset);
void ApplyOrderBy(Subgraph& g, const std::vector<OrderKey>& keys);
std::string ExtractOrderValue(const data::GraphNode* n, const std::vector<std::string>& path);
int CompareOrderValues(const std::string& a, const std::string& b);
// Sets `value` at the path inside `obj`, making (or replacing with) objects
// on the way: later lines win.
void SetNestedProp(nlohmann::json& obj, const std::vector<std::string>& path, const std::string& value);

inline constexpr size_t kMaxIDsPerQuery = 1000;

}  // namespace nq::nqql
