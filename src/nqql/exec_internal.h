// Pieces the executor's files share; not for callers outside the executor.
#pragma once

#include <cstring>
#include <optional>
#include <unordered_set>

#include "data/sql/builder.h"
#include "nqql/exec.h"

namespace nq::nqql::detail {

// The rows and bytes an execution has read, against its caller's bounds.
class Meter {
 public:
  explicit Meter(const QueryBounds& b) : b_(b) {}
  // The SQL LIMIT of the next read: one row past what is left, so that a
  // read that brings it tells that the bound was passed.
  int ReadLimit() const;
  // Counts the rows of a read and the bytes of their records; a BoundError
  // once either bound is passed.
  Error Take(size_t rows, size_t bytes);

 private:
  const QueryBounds& b_;
  size_t rows_ = 0;
  size_t bytes_ = 0;
};

struct Run {
  Run(const Context& c, const data::Client& d, const Caller& who) : ctx(c), db(d), caller(who), meter(who.bounds) {}
  const Context& ctx;
  const data::Client& db;
  const Caller& caller;
  std::map<std::string, std::vector<Uuid>> bindings;
  Meter meter;
  // A walk stopped at its node cap: its answer holds part of what it would
  // reach.
  bool cut = false;
};

// Rough sizes of loaded records, for the memory bound.
size_t ApproxBytes(const data::GraphNode& n);
size_t ApproxBytes(const data::GraphEdge& e);

struct UuidHash {
  // Version 4 ids are random in their bytes; other ids still spread over the
  // sixteen bytes folded together.
  size_t operator()(const Uuid& u) const noexcept {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, u.bytes().data(), 8);
    std::memcpy(&b, u.bytes().data() + 8, 8);
    return static_cast<size_t>((a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL);
  }
};
using IdSet = std::unordered_set<Uuid, UuidHash>;

// The filter's nodes; with `take`, at most that many (an SQL LIMIT).
Result<Subgraph> ExecuteNodeFilter(Run& run, const NodeFilterExpr& f, std::optional<size_t> take = std::nullopt);
// How many nodes the filter matches, counted by the database.
Result<int64_t> CountNodeFilter(Run& run, const NodeFilterExpr& f);

// A node filter's `consortium = "<uuid>"` condition taken out of the others.
struct ConsortiumScope {
  std::vector<PropCondition> rest;
  std::optional<Uuid> consortium;
};
Result<ConsortiumScope> ExtractConsortiumScope(const std::vector<PropCondition>& conditions);
Result<Subgraph> ExecuteHop(Run& run, const HopExpr& h);
Result<Subgraph> ExecuteFrom(Run& run, const FromExpr& f);
// One shortest chain of the tenant's live edges from a From node to a To node.
Result<Subgraph> ExecutePath(Run& run, const PathExpr& p);

// The tenant's non-archived nodes among the ids, in batches.
Result<std::vector<std::shared_ptr<data::GraphNode>>> NodesByIDs(Run& run, const std::vector<Uuid>& ids,
                                                                 const data::graphnode::Pred& extra);
// Edges leaving (out) or entering (in) the ids, both ends attached.
Result<std::vector<std::shared_ptr<data::GraphEdge>>> EdgesTouchingIDs(Run& run, const std::vector<Uuid>& ids,
                                                                       bool out, bool in,
                                                                       const data::graphedge::Pred& extra);
// The tenant's non-archived edges with both ends among the ids.
Result<std::vector<std::shared_ptr<data::GraphEdge>>> CollectEdgesBetween(Run& run, const std::vector<Uuid>& ids);
Result<Subgraph> SubgraphFromIDs(Run& run, const std::vector<Uuid>& ids);

Uuid EdgeFrom(const data::GraphEdge& e);
Uuid EdgeTo(const data::GraphEdge& e);

// The LIKE pattern of a contains test: the value matched literally (its `%`,
// `_` and backslashes escaped) anywhere in the text.
std::string ContainsPattern(std::string_view value);
// Refuses a contains value longer than a LIKE pattern may be (SQLite's
// limit is 50,000 bytes, and escaping may double the value).
Error CheckContainsValue(std::string_view value);
// `lhs LIKE pattern`, or NOT LIKE, with the backslash as the escape character
// on either database.
data::sql::Frag LikeFrag(const data::sql::Selector& s, const std::string& lhs, bool negate, std::string pattern);

// The SQL operator text of a comparison (" = ", " LIKE ", ...), or null for
// operators that are not written as one.
const char* OpText(CompOp op);

// The eleven one-segment names that mean a column of the node, not a property.
bool IsFilterableColumn(std::string_view name);
// A time as a query writes it (RFC 3339, a date and time without zone, a
// date alone), in UTC.
Result<Time> ParseTemporalValue(const std::string& text);
Result<data::graphnode::Verdict> ParseVerdict(const std::string& value);

// The writers: a mutation document and a delete document, each in one
// transaction of its own.
Result<Subgraph> ExecuteMutationDoc(Run& run, const Expr* e);
Result<Subgraph> ExecuteDelete(Run& run, const Expr* e);

// Node predicate of one condition (columns, JSON properties); the type test.
Result<data::graphnode::Pred> JsonbPredicate(const PropCondition& c);
data::graphnode::Pred NodeTypePredicate(const std::string& type_name, bool include);

}  // namespace nq::nqql::detail
