// Running a parsed document for one tenant: the result record, the error kinds
// a caller tells apart, and the entry points. Every read goes through the
// database client (drafts left out by its interceptors); nothing here writes.
#pragma once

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
#include "nqql/doc.h"

namespace nq::nqql {

struct Subgraph {
  std::vector<std::shared_ptr<data::GraphNode>> Nodes;
  std::vector<std::shared_ptr<data::GraphEdge>> Edges;
  bool Truncated = false;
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

// Who runs a query: the tenant whose graph it reads, the acting user (nil when
// none), the TLP clearance and whether it may write.
struct Caller {
  Uuid tenant;
  Uuid actor;
  std::string clearance;
  bool may_write = false;
  // A `from` expansion without a depth bound stops after this many nodes and
  // marks its answer truncated.
  size_t from_node_cap = 10000;
  // A shortest-path search starts no further level once it has visited this
  // many nodes, and answers no path.
  size_t path_visit_limit = 10000;
};

// Parameter values by name (without "$"): a JSON object, or null for none.
using Params = nlohmann::json;

// Runs the document; parameters are bound into it in place, so a document is
// run once. The context's deadline reaches every database call.
Result<Subgraph> ExecuteWithParams(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller,
                                   const Params& params);
Result<Subgraph> Execute(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller);

// Building blocks shared by the executors; exposed for tests.
Error ResolveParams(Doc& doc, const Params& params);
void ApplyLimitOffset(Subgraph& g, std::optional<int64_t> limit, std::optional<int64_t> offset);
void ApplyOrderBy(Subgraph& g, const std::vector<OrderKey>& keys);
std::string ExtractOrderValue(const data::GraphNode* n, const std::vector<std::string>& path);
int CompareOrderValues(const std::string& a, const std::string& b);

// Node ids as "uuid,uuid,..." and back; pieces that are not UUIDs are dropped.
std::string EncodeIDSet(const std::vector<Uuid>& ids);
std::vector<Uuid> DecodeIDSet(std::string_view text);

inline constexpr const char* kBindingSeedType = "__nqql_binding_seed__";
inline constexpr size_t kMaxIDsPerQuery = 1000;

}  // namespace nq::nqql
