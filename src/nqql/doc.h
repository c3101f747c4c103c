// The parsed query document: the statement's kind, its expression tree and
// its document-level clauses. Parse builds it once; executors read it, write
// AggregateCount and resolve parameter conditions in place, nothing else.
//
// The tree is a closed set of node kinds behind one interface; executors
// dispatch on kind() and refuse kinds they do not handle. Tree nodes are owned
// by their parent and never shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace nq::nqql {

// The statement form; the numbers are what the parse answer reports.
enum class Kind : int { Query = 0, Mutation = 1, Delete = 2, Count = 3, Path = 4, Automation = 5 };

// And: every condition holds / intersection. Or: any holds / union.
enum class BoolOp : int { And = 0, Or = 1 };

// Lt ("strictly before") is written only by a `before` clause.
enum class CompOp : int {
  Eq = 0,
  Neq = 1,
  Gte = 2,
  Lte = 3,
  Contains = 4,
  NotContains = 5,
  Lt = 6,
};

// A bare identifier value is a String, exactly as if quoted.
enum class ValueKind : int { String = 0, Number = 1, Param = 2 };

// Out: along edges that leave the current node (`>`, `>>`); In: `<`, `<<`.
enum class Direction : int { Out = 0, In = 1 };

// Where a hop step ends: on the far-end nodes or on the matched edges.
enum class StepTerminus : int { Nodes = 0, Edges = 1 };

// One comparison.
struct PropCondition {
  std::vector<std::string> Path;  // at least one segment
  CompOp Op = CompOp::Eq;
  std::string Value;  // decoded string, identifier or number text; parameter name without `$`
  ValueKind Kind = ValueKind::String;
  bool Temporal = false;  // made by after / before / between
  std::string Scope;      // edge type after degree, in_degree or out_degree
};

enum class ExprKind : int {
  NodeFilter,
  From,
  Hop,
  Path,
  Block,
  Paren,
  UnaryNot,
  Count,
  Delete,
  Limited,
  Mutation,
};

struct Expr {
  virtual ~Expr() = default;
  virtual ExprKind kind() const = 0;

  // The node as its concrete kind, or null when it is another kind.
  template <class T>
  T* As() {
    return kind() == T::kKind ? static_cast<T*>(this) : nullptr;
  }
  template <class T>
  const T* As() const {
    return kind() == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  Expr() = default;
  Expr(const Expr&) = default;
  Expr& operator=(const Expr&) = default;
  Expr(Expr&&) = default;
  Expr& operator=(Expr&&) = default;
};

using ExprPtr = std::unique_ptr<Expr>;

// The base of each node kind: fixes its kind tag.
template <ExprKind K>
struct ExprOf : Expr {
  static constexpr ExprKind kKind = K;
  ExprKind kind() const override { return K; }
};

// Name of an expression's kind in messages ("*nqql.HopExpr"); "<nil>" for null.
const char* ExprTypeName(const Expr* e);

struct NodeFilterExpr final : ExprOf<ExprKind::NodeFilter> {
  std::string TypeName;  // never a keyword; may name a let binding or a pseudo-type
  std::vector<PropCondition> Conditions;
  nqql::BoolOp BoolOp = nqql::BoolOp::And;  // Or as soon as one inline join is `or`
};

// A recursive expansion. Without a depth clause: no bound (all zero, false).
struct FromExpr final : ExprOf<ExprKind::From> {
  NodeFilterExpr Seed;
  int64_t MaxHops = 0;
  int64_t MinHops = 0;
  bool HasMaxHops = false;
};

struct HopStep {
  Direction Dir = Direction::Out;
  StepTerminus EndsOn = StepTerminus::Nodes;
  bool EdgeInclude = true;  // false: every edge type but EdgeType
  std::string EdgeType;     // empty: any
  std::vector<PropCondition> EdgeConds;
  bool DestInclude = true;  // false: every node type but DestType
  std::string DestType;     // empty: any
  std::vector<PropCondition> DestConds;
  nqql::BoolOp DestBoolOp = nqql::BoolOp::And;
};

// A seed followed by arrows; only the last step may end on edges.
struct HopExpr final : ExprOf<ExprKind::Hop> {
  NodeFilterExpr Seed;
  std::vector<HopStep> Steps;  // at least one
};

struct PathExpr final : ExprOf<ExprKind::Path> {
  NodeFilterExpr From;
  NodeFilterExpr To;
  int64_t MaxDepth = 0;  // 0 when no depth was written
};

// Block-level and / or, and the `;` between segments (written as Or).
// Chains nest to the left: A and B or C is ((A and B) or C).
struct BlockExpr final : ExprOf<ExprKind::Block> {
  ExprPtr Left;
  nqql::BoolOp Op = nqql::BoolOp::And;
  ExprPtr Right;
};

struct ParenExpr final : ExprOf<ExprKind::Paren> {
  ExprPtr Inner;
};

struct UnaryNotExpr final : ExprOf<ExprKind::UnaryNot> {
  ExprPtr Inner;
};

struct CountExpr final : ExprOf<ExprKind::Count> {
  ExprPtr Inner;
};

struct DeleteExpr final : ExprOf<ExprKind::Delete> {
  NodeFilterExpr Filter;
};

// `limit` / `offset` written right after a segment; at least one is present.
struct LimitedExpr final : ExprOf<ExprKind::Limited> {
  ExprPtr Inner;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;
};

struct MutationEdge {
  Direction Dir = Direction::Out;
  std::string EdgeType;
  std::vector<PropCondition> EdgeProps;
  std::string TargetType;
  // The target's first condition; absent for a bare type name.
  std::optional<PropCondition> TargetCond;
  // A target written with more than one condition (a semantic label and a
  // property, or a `between`) keeps the others here, in written order; the
  // target must satisfy TargetCond and all of these.
  std::vector<PropCondition> TargetExtraConds;
};

struct MutationExpr final : ExprOf<ExprKind::Mutation> {
  std::string NodeType;
  // The first line's conditions, then one per property line and label line.
  // Label lines have the two-segment paths ["+label", key] and ["-label", key].
  std::vector<PropCondition> Props;
  std::vector<MutationEdge> Edges;
};

struct OrderKey {
  std::vector<std::string> Path;  // at least one segment
  bool Desc = false;
};

struct LetStmt {
  std::string Name;
  ExprPtr Expr;  // a node filter, a from expansion or a hop chain
};

struct Doc {
  nqql::Kind Kind = nqql::Kind::Query;
  std::string Name;
  ExprPtr Expr;
  std::optional<int64_t> AggregateCount;  // written by the executor of a count
  // The document-level limit and offset; absent when the query wrote none, so
  // a default limit can tell "no limit written" from any written value.
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;
  std::vector<OrderKey> OrderBy;
  std::vector<LetStmt> Lets;
  std::vector<std::string> Projection;
  std::string AutomationAction;
  std::vector<std::string> AutomationArgs;
};

// Whether the query wrote a limit for its whole answer: a document-level
// `limit`, or a segment `limit` on the root expression itself (one that no
// `;`, and/or or parentheses enclose). `hbi limit 2000` writes one; so does
// `hbi order by name limit 5`; `hbi limit 5; nbi` limits one segment only.
// A default limit belongs to documents for which this is false.
bool WritesLimit(const Doc& doc);

// The one error Parse returns: the message and the byte offset of the token
// at which parsing failed (the text's length when it failed at the end).
class ParseError : public ErrorBase {
 public:
  ParseError(std::string msg, size_t offset) : Msg(std::move(msg)), Offset(offset) {}
  std::string Message() const override;
  const char* TypeName() const override { return "*nqql.ParseError"; }

  std::string Msg;
  size_t Offset;
};

}  // namespace nq::nqql
