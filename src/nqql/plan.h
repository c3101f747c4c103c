// The logical plan of a query document: what to read and how to combine it,
// with every language check already made and every value already typed.
//
// BuildPlan turns a parsed document (its parameters bound) into a Plan once;
// the executor runs the plan, and plan_sql.h renders its predicates to SQL
// for the connection's dialect. Nothing in a plan is SQL text: columns are
// named by enum, property paths by checked segments, and values are bound
// parameters when rendered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "nqql/doc.h"

namespace nq::nqql::plan {

// A column of a node or edge row that a predicate reads.
enum class Column {
  Id,
  TLP,
  Note,
  Namespace,
  SemanticLabel,
  Verdict,
  FirstObserved,
  LastObserved,
  CreatedAt,  // edges
};

enum class Cmp { Eq, Neq, Gte, Lte, Lt, Gt };

// How a property's text at a JSON path is compared.
enum class PropAs {
  Raw,     // the JSON text as the database gives it
  Text,    // cast to text first (a stored number equals its digits)
  Number,  // both sides cast to numbers
};

// Which edges a degree counts: those entering, leaving, or either.
enum class DegreeOf { In, Out, Both };

// One test of a row. Leaves compare a column, a property or a count; All and
// Any join their children.
struct Pred {
  enum class Kind {
    ColumnCmp,   // column cmp value
    ColumnLike,  // column [NOT] LIKE pattern
    LabelsLike,  // the labels' JSON text [NOT] LIKE pattern
    PropCmp,     // property (as `as`) cmp value
    PropIn,      // property as text [NOT] IN texts
    PropLike,    // property [NOT] LIKE pattern
    Degree,      // count of live edges cmp number
    Never,       // matches no row
    All,
    Any,
  };
  Kind kind = Kind::Never;
  Column column = Column::Id;
  Cmp cmp = Cmp::Eq;
  bool negate = false;                // LIKE / IN
  std::vector<std::string> path;      // checked property path segments
  PropAs as = PropAs::Raw;
  std::variant<std::string, Uuid, Time, int64_t> value;
  std::vector<std::string> texts;     // PropIn
  DegreeOf degree = DegreeOf::Both;
  std::string edge_type;              // Degree: only edges of this type when set
  std::vector<Pred> children;         // All / Any
};

// The node type a scan or step keeps; "indicator" stands for nbi and hbi.
struct TypeTest {
  std::vector<std::string> names;  // one, or the pair of "indicator"
  bool include = true;
};

// The nodes a scan reads: the caller's own live nodes of a type, or those
// shared into a consortium within the caller's clearance, that pass `where`.
//
// A fault in the filter's conditions is kept and raised when the scan runs,
// where the filter meets it: one of the consortium scope before the
// membership test, one of the other conditions after it (so an outsider
// gets no rows and no error). A scan that never runs raises nothing.
struct NodeScan {
  TypeTest type;
  std::optional<Uuid> consortium;  // membership is checked when the scan runs
  std::optional<Pred> where;
  Error scope_error, where_error;
};

// One arrow of a hop chain. Its faults are raised when the walk reaches it:
// the edge conditions' before its edges are read, the destination's once
// there are far ends to test.
struct HopStep {
  Direction dir = Direction::Out;
  StepTerminus ends_on = StepTerminus::Nodes;
  std::optional<TypeTest> edge_type;
  std::vector<Pred> edge_where;  // every one holds
  std::optional<TypeTest> dest_type;
  std::optional<Pred> dest_where;
  std::string label;  // the edge type as written, for messages
  Error edge_error, dest_error;
};

enum class OpKind {
  Scan,        // NodeScan, at most `take` rows when set
  Bound,       // the nodes of a let binding
  Hop,         // seed (Scan or Bound), then steps
  Expand,      // breadth-first from the seed scan, both directions
  Path,        // one shortest chain from `scan` to `to`
  Union,       // left's nodes, then right's not yet seen, edges among them
  Intersect,   // right's nodes that left holds, edges among them
  Difference,  // left's nodes that right lacks, left's edges among them
  Slice,       // left, then offset and limit
};

struct Op {
  OpKind kind = OpKind::Scan;
  NodeScan scan;
  std::optional<size_t> take;
  std::string binding;
  std::unique_ptr<Op> left, right;  // Hop and Expand seed in left; set operations; Slice
  std::vector<HopStep> steps;
  int64_t min_hops = 0, max_hops = 0;
  bool has_max_hops = false;
  NodeScan to;  // Path
  int64_t depth = 0;
  std::optional<int64_t> limit, offset;
};
using OpPtr = std::unique_ptr<Op>;

struct Let {
  std::string name;
  OpPtr op;
};

// What the document answers.
enum class Answer { Nodes, Count, Path, Mutation, Delete };

struct Plan {
  Answer answer = Answer::Nodes;
  std::vector<Let> lets;
  OpPtr root;  // null for the writers
  // Count: the root is a scan that the database counts, its rows limited.
  bool count_in_database = false;
  std::vector<OrderKey> order;
  std::optional<int64_t> limit, offset;
  std::vector<std::string> projection;
  const Expr* write = nullptr;  // the writers' expression, read by mutate.cc
};

// The plan of a document whose parameters are bound; `max_rows` is the
// caller's bound on the answer's nodes. Its errors are those of the
// document's shape (a standalone `!`, an ambiguous `!X or Y`, a document
// without its expression), with the executor's texts.
Result<Plan> BuildPlan(const Doc& doc, size_t max_rows);

// The scan of one node filter (no let names looked up), as a delete reads it.
NodeScan ScanOf(const NodeFilterExpr& f);

// The test of one condition on a node (a mutation's edge target).
Result<Pred> NodeCondition(const PropCondition& c);

// A node's property `key` read as text equals `value` (the upsert key).
Pred PropertyTextEquals(std::string key, std::string value);

// The rows a document's answer may hold: its limit, at most the bound.
int64_t AnswerLimit(const Doc& doc, size_t max_rows);

}  // namespace nq::nqql::plan
