// From the parsed document to its plan: every condition checked and typed
// once (paths, operators, UUIDs, times, verdicts, numbers), let names
// resolved, and a plain filter's limit or count handed to the database.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <set>

#include <fmt/format.h>

#include "nqql/exec.h"
#include "nqql/plan.h"
#include "nqql/plan_checks.h"
#include "data/sql/builder.h"
#include "nqql/sqlpath.h"

namespace nq::nqql::plan {
namespace {

// A one-segment path with one of these names is handled by ColumnCondition, so a property of the
// same name cannot be reached that way. A name listed here without a branch there, as archived is,
// ends in that function's last error.
constexpr std::array<std::string_view, 11> kColumns = {"id",   "tlp",    "archived",       "namespace",
                                                       "note", "first_observed", "last_observed", "labels",
                                                       "semantic_label", "verdict", "consortium"};

// These names stand for counts of a node's edges, not stored values; they are not in kColumns, so
// callers test for them separately.
bool IsDegree(std::string_view s) { return s == "degree" || s == "in_degree" || s == "out_degree"; }

// Only `a` is lowered, so `b` must be given in lower case: "TRUE" against "true" matches, the
// other way round does not.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast keeps tolower defined for bytes above 0x7f, which may be negative as plain char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// The comparison of an operator that compares (not a contains test).
std::optional<Cmp> CmpOf(CompOp op) {
  // The contains operators have no comparison and give nullopt, so a caller that dereferences the
  // result must have dealt with them first.
  switch (op) {
    case CompOp::Eq: return Cmp::Eq;
    case CompOp::Neq: return Cmp::Neq;
    case CompOp::Gte: return Cmp::Gte;
    case CompOp::Lte: return Cmp::Lte;
    case CompOp::Lt: return Cmp::Lt;
    default: return std::nullopt;
  }
}

bool IsContains(CompOp op) { return op == CompOp::Contains || op == CompOp::NotContains; }

// The operators a property comparison is written with (`<` only by a time).
bool PropertyOperator(CompOp op) { return op != CompOp::Lt; }

Pred Leaf(Pred::Kind k) {
  Pred p;
  p.kind = k;
  return p;
}

// The pattern must already be escaped and wrapped in its percent signs; the callers get it from
// ContainsPattern. The column or path is left for the caller to set.
Pred Like(Pred::Kind k, bool negate, std::string pattern) {
  Pred p = Leaf(k);
  p.negate = negate;
  p.value = std::move(pattern);
  return p;
}

// The alternative held in `v` must fit the column, because the SQL side picks the type by column
// with std::get: Uuid for Id, Time for the time columns, a string for the verdict and the text
// columns. A mismatch compiles and throws only when the plan is rendered.
Pred ColumnCmp(Column c, Cmp cmp, std::variant<std::string, Uuid, Time, int64_t> v) {
  Pred p = Leaf(Pred::Kind::ColumnCmp);
  p.column = c;
  p.cmp = cmp;
  p.value = std::move(v);
  return p;
}

Error Unsupported(CompOp op, std::string_view name) {
  return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for field {}", static_cast<int>(op), Quote(name));
}

Result<Pred> TimeCmp(Column c, CompOp op, const std::string& value, std::string_view name) {
  // The value is parsed before the operator is judged, so a bad time under `~=` is reported as a
  // bad time.
  auto t = ParseTemporalValue(value);
  if (!t) return Wrap(t.error(), fmt::format("invalid timestamp for {}: ", name));
  auto cmp = CmpOf(op);
  if (!cmp) {
    return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for time field {}", static_cast<int>(op), Quote(name));
  }
  return ColumnCmp(c, *cmp, *t);
}

Result<Pred> TextColumn(Column c, CompOp op, const std::string& v, std::string_view name) {
  // Text columns are told equal, different or containing; an ordering such as `tlp >= x` falls
  // through to the error at the end.
  if (op == CompOp::Eq || op == CompOp::Neq) return ColumnCmp(c, op == CompOp::Eq ? Cmp::Eq : Cmp::Neq, v);
  if (IsContains(op)) {
    if (auto e = CheckContainsValue(v)) return e;
    Pred p = Like(Pred::Kind::ColumnLike, op == CompOp::NotContains, ContainsPattern(v));
    p.column = c;
    return p;
  }
  return Unsupported(op, name);
}

Result<Pred> ColumnCondition(const std::string& name, CompOp op, const std::string& value) {
  if (name == "id") {
    // The UUID is parsed before the operator is looked at, so a malformed id is the fault reported
    // even when the operator is unsupported too.
    auto id = Uuid::Parse(value);
    if (!id) return WithKind(ErrorKind::kInvalidInput, Wrap(id.error(), "invalid UUID for id filter: "));
    if (op == CompOp::Eq || op == CompOp::Neq) return ColumnCmp(Column::Id, op == CompOp::Eq ? Cmp::Eq : Cmp::Neq, *id);
    return Unsupported(op, name);
  }
  if (name == "tlp") return TextColumn(Column::TLP, op, value, name);
  if (name == "note") return TextColumn(Column::Note, op, value, name);
  if (name == "namespace") return TextColumn(Column::Namespace, op, value, name);
  if (name == "semantic_label") return TextColumn(Column::SemanticLabel, op, value, name);
  if (name == "labels") {
    // An exact label can be asked for but not excluded: `!=` is refused here, and `!~=` is the
    // negated form that exists.
    if (op != CompOp::Eq && !IsContains(op)) {
      return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for field {} (use = for exact label or ~= / !~= for substring)",
                    static_cast<int>(op), Quote(name));
    }
    // The length check covers `=` as well, since for labels that too becomes a LIKE pattern.
    if (auto e = CheckContainsValue(value)) return e;
    // = looks for the value as a whole JSON string of the stored labels, as
    // the database writes it (quotes and backslashes escaped).
    std::string pattern = op == CompOp::Eq ? ContainsPattern(nlohmann::json(value).dump()) : ContainsPattern(value);
    // For the stored labels ["apt28"], `labels = "apt"` looks for %"apt"% with the quotes and
    // finds nothing, while `labels ~= "apt"` looks for %apt% and matches.
    return Like(Pred::Kind::LabelsLike, op == CompOp::NotContains, std::move(pattern));
  }
  if (name == "verdict") {
    // Parsing only validates here: the plan keeps the text, and the SQL side builds the Verdict
    // from it again.
    auto v = ParseVerdict(value);
    if (!v) return v.error();
    if (op == CompOp::Eq || op == CompOp::Neq) {
      return ColumnCmp(Column::Verdict, op == CompOp::Eq ? Cmp::Eq : Cmp::Neq, value);
    }
    return Unsupported(op, name);
  }
  if (name == "first_observed") return TimeCmp(Column::FirstObserved, op, value, name);
  if (name == "last_observed") return TimeCmp(Column::LastObserved, op, value, name);
  // Scan takes the consortium condition out of a filter before it gets this far, so among the
  // conditions planned here it is a hop's destination that can end in this error.
  if (name == "consortium") {
    return NewError(ErrorKind::kInvalidInput, "consortium predicate must be evaluated by executeNodeFilter, not columnPredicate");
  }
  return Errorf(ErrorKind::kInvalidInput, "column-level filtering not yet supported for field {}", Quote(name));
}

// A property's contains test, or its comparison (as numbers for a number).
Result<Pred> PropertyTest(const PropCondition& c) {
  // Contains operators must leave first, because CmpOf is empty for them and the dereference below
  // would be undefined.
  if (IsContains(c.Op)) {
    if (auto e = CheckContainsValue(c.Value)) return e;
    Pred p = Like(Pred::Kind::PropLike, c.Op == CompOp::NotContains, ContainsPattern(c.Value));
    p.path = c.Path;
    return p;
  }
  Pred p = Leaf(Pred::Kind::PropCmp);
  p.path = c.Path;
  p.cmp = *CmpOf(c.Op);
  // Even for a number the value stays the text of the query; the database converts both sides when
  // the comparison runs.
  p.as = c.Kind == ValueKind::Number ? PropAs::Number : PropAs::Raw;
  p.value = c.Value;
  return p;
}

// A degree test of a filter's seed. A value that is not an integer counts as
// 0; an operator other than the four comparisons matches nothing.
Pred DegreeCondition(const PropCondition& c) {
  int64_t n = 0;
  const auto& v = c.Value;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // Both checks are needed. "3x" parses as 3 but stops before the end, so it is reset to 0; a
  // number too large for 64 bits, or an empty value, reports an error and gives 0 as well.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) n = 0;
  // This also guards the dereference of CmpOf below. Never is a leaf like any other, so in a
  // filter joined by `or` the remaining conditions can still match.
  if (c.Op != CompOp::Eq && c.Op != CompOp::Neq && c.Op != CompOp::Gte && c.Op != CompOp::Lte) {
    return Leaf(Pred::Kind::Never);
  }
  Pred p = Leaf(Pred::Kind::Degree);
  // The caller has checked the path with IsDegree, so whatever is neither in_degree nor out_degree
  // is plain degree.
  p.degree = c.Path[0] == "in_degree" ? DegreeOf::In : c.Path[0] == "out_degree" ? DegreeOf::Out : DegreeOf::Both;
  p.edge_type = c.Scope;
  p.cmp = *CmpOf(c.Op);
  p.value = n;
  return p;
}

Result<Pred> EdgeCondition(const PropCondition& c) {
  // Segments end up in the SQL text rather than as bound arguments, so they are checked before
  // anything is made of the path.
  for (const auto& seg : c.Path) {
    if (auto e = CheckPathSegment(seg)) return e;
  }
  // Without the Temporal flag, created_at is read as an ordinary property of the edge with that
  // name.
  if (c.Temporal && c.Path.size() == 1 && c.Path[0] == "created_at") {
    auto t = ParseTemporalValue(c.Value);
    if (!t) return Wrap(t.error(), "invalid edge timestamp: ");
    auto cmp = CmpOf(c.Op);
    if (!cmp) return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for edge temporal field", static_cast<int>(c.Op));
    return ColumnCmp(Column::CreatedAt, *cmp, *t);
  }
  // `<` is accepted only in the time branch above; on a property it stops here.
  if (!PropertyOperator(c.Op)) {
    return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for edge property", static_cast<int>(c.Op));
  }
  return PropertyTest(c);
}

// Conditions joined by the filter's operator; none when there are none.
std::optional<Pred> Joined(std::vector<Pred> ps, BoolOp op) {
  // No predicate means no test at all, which keeps an All or Any without children out of the plan.
  if (ps.empty()) return std::nullopt;
  // A single condition is returned bare, so the operator makes no difference to it.
  if (ps.size() == 1) return std::move(ps[0]);
  Pred p = Leaf(op == BoolOp::And ? Pred::Kind::All : Pred::Kind::Any);
  p.children = std::move(ps);
  return p;
}

// The type name indicator stands for two stored types. With `include` false the same pair means
// neither of them: a node that is nbi or hbi is left out.
TypeTest NodeType(const std::string& name, bool include) {
  if (name == "indicator") return TypeTest{{"nbi", "hbi"}, include};
  return TypeTest{{name}, include};
}

// Faults are stored in the scan instead of being returned, so planning succeeds with a faulty
// filter. After a fault `where` stays unset, so scope_error and where_error must be looked at
// before the scan is run; without that it would select more than was asked.
NodeScan Scan(const NodeFilterExpr& f) {
  NodeScan out;
  out.type = NodeType(f.TypeName, true);
  // The consortium scope first: its faults come before the conditions'.
  const PropCondition* scope = nullptr;
  for (const auto& c : f.Conditions) {
    if (c.Path.size() != 1 || c.Path[0] != "consortium") continue;
    // A second consortium condition is a fault whatever its value or operator, since the scan
    // holds a single scope.
    if (scope) {
      out.scope_error = Error(std::make_shared<ArgumentError>("only one consortium= predicate is supported per node filter"));
      return out;
    }
    // The pointer leads into f.Conditions and is used below to recognise this very condition.
    scope = &c;
  }
  if (scope) {
    if (scope->Op != CompOp::Eq) {
      out.scope_error = Error(
          std::make_shared<ArgumentError>("consortium predicate only supports `=` (e.g. consortium=\"<uuid>\")"));
      return out;
    }
    auto id = Uuid::Parse(scope->Value);
    if (!id) {
      out.scope_error = Error(std::make_shared<ArgumentError>(
          fmt::format("consortium value must be a UUID, got {}", Quote(scope->Value))));
      return out;
    }
    // The scope is kept apart from the other conditions, so it narrows the scan even when they are
    // joined by `or`.
    out.consortium = *id;
  }
  std::vector<Pred> ps;
  for (const auto& c : f.Conditions) {
    // The comparison is by address. Without this skip the condition would reach NodeCondition,
    // which refuses consortium.
    if (&c == scope) continue;
    // A degree must be caught before NodeCondition, which accepts it nowhere.
    if (c.Path.size() == 1 && IsDegree(c.Path[0])) {
      ps.push_back(DegreeCondition(c));
      continue;
    }
    auto p = NodeCondition(c);
    if (!p) {
      out.where_error = p.error();
      return out;
    }
    ps.push_back(std::move(*p));
  }
  out.where = Joined(std::move(ps), f.BoolOp);
  return out;
}

// Like Scan, this records faults in the step and does not fail. Edge and destination faults have
// separate fields, and each loop breaks instead of returning, so one step can carry both.
plan::HopStep Step(const nqql::HopStep& s) {
  plan::HopStep out;
  out.dir = s.Dir;
  out.ends_on = s.EndsOn;
  out.label = s.EdgeType;
  // An empty edge type leaves the test unset, so the step follows edges of any type.
  if (!s.EdgeType.empty()) out.edge_type = TypeTest{{s.EdgeType}, s.EdgeInclude};
  for (const auto& c : s.EdgeConds) {
    auto p = EdgeCondition(c);
    if (!p) {
      out.edge_error = p.error();
      break;
    }
    // Edge conditions stay a plain list with no operator of their own, unlike the destination's,
    // which are joined by DestBoolOp.
    out.edge_where.push_back(std::move(*p));
  }
  if (!s.DestType.empty()) out.dest_type = NodeType(s.DestType, s.DestInclude);
  std::vector<Pred> ds;
  for (const auto& c : s.DestConds) {
    auto p = NodeCondition(c);
    if (!p) {
      out.dest_error = p.error();
      break;
    }
    ds.push_back(std::move(*p));
  }
  // When dest_error is set, this holds only the conditions read before the faulty one.
  out.dest_where = Joined(std::move(ds), s.DestBoolOp);
  return out;
}

OpPtr NewOp(OpKind k) {
  auto op = std::make_unique<Op>();
  op->kind = k;
  return op;
}

// Turns an expression tree into a tree of operators, one recursive call per subexpression. Its
// only state is `bound`, which the owner must extend after each let is planned, because the same
// name is planned differently depending on it.
class Builder {
 public:
  // Names of the lets bound before the expression being planned.
  std::set<std::string> bound;

  Result<OpPtr> Expr(const nqql::Expr* e) {
    if (!e) return Errorf("unsupported expression type: {}", ExprTypeName(e));
    switch (e->kind()) {
      case ExprKind::NodeFilter: {
        const auto& f = *e->As<NodeFilterExpr>();
        // With a let named x, a bare `x` refers to its result, while `x` with conditions is still
        // a scan of node type x.
        if (f.Conditions.empty() && bound.contains(f.TypeName)) {
          auto op = NewOp(OpKind::Bound);
          op->binding = f.TypeName;
          return op;
        }
        auto op = NewOp(OpKind::Scan);
        op->scan = Scan(f);
        return op;
      }
      case ExprKind::Hop: {
        const auto& h = *e->As<HopExpr>();
        auto op = NewOp(OpKind::Hop);
        // The seed goes through Expr and not straight to Scan, so a bare let name can be the start
        // of a hop.
        auto seed = Expr(&h.Seed);
        if (!seed) return seed;
        op->left = std::move(*seed);
        for (const auto& s : h.Steps) op->steps.push_back(Step(s));
        return op;
      }
      case ExprKind::From: {
        const auto& f = *e->As<FromExpr>();
        auto op = NewOp(OpKind::Expand);
        // Here the seed goes straight to Scan, so its name is taken as a node type and `bound` is
        // not consulted.
        op->scan = Scan(f.Seed);
        op->min_hops = f.MinHops;
        op->max_hops = f.MaxHops;
        op->has_max_hops = f.HasMaxHops;
        return op;
      }
      case ExprKind::Block: return Block(*e->As<BlockExpr>());
      // Parentheses leave no operator behind, so `(A)` plans exactly like `A`, and BuildPlan can
      // still recognise a plain filter inside them.
      case ExprKind::Paren: return Expr(e->As<ParenExpr>()->Inner.get());
      case ExprKind::Limited: {
        const auto& l = *e->As<LimitedExpr>();
        auto inner = Expr(l.Inner.get());
        if (!inner) return inner;
        // An inner limit becomes an operator of its own, because it has to cut its part before the
        // surrounding expression uses it.
        auto op = NewOp(OpKind::Slice);
        op->left = std::move(*inner);
        op->limit = l.Limit;
        op->offset = l.Offset;
        return op;
      }
      // Block strips the negations it can use before calling Expr, so one that arrives here has
      // nothing to be subtracted from. That includes `A and (!B)`, where the parenthesis hides the
      // negation from Block.
      case ExprKind::UnaryNot:
        return NewError(
            ErrorKind::kInvalidInput, "unary `!` is only valid inside a block expression (e.g. `A and !B`); standalone `!X` is ambiguous");
      default: return Errorf("unsupported expression type: {}", ExprTypeName(e));
    }
  }

 private:
  // `right` is the expression inside the `!`, already stripped; passing the negation itself would
  // end in the standalone `!` error.
  Result<OpPtr> Difference(const nqql::Expr* left, const nqql::Expr* right) {
    auto l = Expr(left);
    if (!l) return Wrap(l.error(), "set-difference left: ");
    auto r = Expr(right);
    if (!r) return Wrap(r.error(), "set-difference right (inside !): ");
    auto op = NewOp(OpKind::Difference);
    op->left = std::move(*l);
    op->right = std::move(*r);
    return op;
  }

  Result<OpPtr> Block(const BlockExpr& b) {
    const auto* lnot = b.Left ? b.Left->As<UnaryNotExpr>() : nullptr;
    const auto* rnot = b.Right ? b.Right->As<UnaryNotExpr>() : nullptr;
    // `A and !B` becomes A minus B, and `!A and B` becomes B minus A with the operands swapped.
    // For `!A and !B` the right side is taken first, so `!A` is planned as the left operand and
    // refused.
    if (b.Op == BoolOp::And) {
      if (rnot) return Difference(b.Left.get(), rnot->Inner.get());
      if (lnot) return Difference(b.Right.get(), lnot->Inner.get());
    } else {
      // A union with a negated side would need every node outside a set, so both forms are
      // refused. If both sides are negated, the first message is the one given.
      if (lnot) {
        return NewError(ErrorKind::kInvalidInput,
                        "`!X or Y` is ambiguous \u2014 use `Y and !X` for set difference, or parenthesise explicitly");
      }
      if (rnot) {
        return NewError(ErrorKind::kInvalidInput,
                        "`Y or !X` is ambiguous \u2014 use `Y and !X` for set difference, or parenthesise explicitly");
      }
    }
    auto l = Expr(b.Left.get());
    if (!l) return Wrap(l.error(), "block left: ");
    auto r = Expr(b.Right.get());
    if (!r) return Wrap(r.error(), "block right: ");
    auto op = NewOp(b.Op == BoolOp::Or ? OpKind::Union : OpKind::Intersect);
    op->left = std::move(*l);
    op->right = std::move(*r);
    return op;
  }
};

// Rows enough to answer `limit` after `offset` and to tell a cut.
size_t RowsToTake(const Doc& doc, int64_t limit) {
  const auto off = static_cast<uint64_t>(std::max<int64_t>(doc.Offset.value_or(0), 0));
  // With limit 50 and offset 100 this asks for 151 rows: 100 to skip, 50 to answer and one more
  // whose presence shows that the answer was cut. A negative offset counts as 0.
  return static_cast<size_t>(std::min<uint64_t>(off + static_cast<uint64_t>(limit) + 1, SIZE_MAX / 2));
}

// The rows a segment around a plain filter needs so that `after` rows are
// left once its own offset and limit have run.
size_t SegmentRowsToTake(const Op& seg, size_t after) {
  const auto off = static_cast<size_t>(std::max<int64_t>(seg.offset.value_or(0), 0));
  size_t keep = after;
  // The row beyond the segment's limit serves the same purpose as in RowsToTake. For a segment
  // with limit 10 and offset 5 and `after` 51, keep is min(51, 11) = 11 and the scan takes 16;
  // with limit 200 it is 51 and 56.
  if (seg.limit) keep = std::min(keep, static_cast<size_t>(std::max<int64_t>(*seg.limit, 0)) + 1);
  return std::min(off + keep, SIZE_MAX / 2);
}

}  // namespace

}  // namespace nq::nqql::plan

namespace nq::nqql {

bool IsFilterableColumn(std::string_view s) {
  return std::find(plan::kColumns.begin(), plan::kColumns.end(), s) != plan::kColumns.end();
}

Result<Time> ParseTemporalValue(const std::string& text) {
  auto t = Time::ParseFlexible(text);
  if (!t) {
    return Errorf(ErrorKind::kInvalidInput, "unrecognised timestamp {} \u2014 try ISO-8601 (2025-01-01 or 2025-01-01T12:00:00Z)", Quote(text));
  }
  return t->UTC();
}

Result<data::graphnode::Verdict> ParseVerdict(const std::string& value) {
  // The match is exact and case-sensitive, so "Malicious" is refused.
  if (value != "malicious" && value != "suspicious" && value != "unknown") {
    return Errorf(ErrorKind::kInvalidInput, "invalid verdict {} (want malicious|suspicious|unknown)", Quote(value));
  }
  return data::graphnode::Verdict{value};
}

Error CheckContainsValue(std::string_view value) {
  constexpr size_t kMaxContainsBytes = 10000;
  // An empty Error means the value is accepted. At the limit, doubling by escaping and the two
  // percent signs give 20,002 bytes.
  if (value.size() <= kMaxContainsBytes) return {};
  return Errorf(ErrorKind::kInvalidInput, "a contains value may hold at most {} bytes", kMaxContainsBytes);
}

// The value is escaped before the outer percent signs are added; the other way round they would be
// matched literally.
std::string ContainsPattern(std::string_view value) { return "%" + data::sql::EscapeLike(value) + "%"; }

}  // namespace nq::nqql

namespace nq::nqql::plan {

int64_t AnswerLimit(const Doc& doc, size_t max_rows) {
  // Bounded first so that the conversion to a signed number cannot overflow. A query limit of 500
  // under max_rows 100 gives 100, and no limit gives 100 too.
  const auto most = static_cast<int64_t>(std::min<size_t>(max_rows, INT64_MAX));
  return doc.Limit ? std::min(*doc.Limit, most) : most;
}

NodeScan ScanOf(const NodeFilterExpr& f) { return Scan(f); }

Result<Pred> NodeCondition(const PropCondition& c) {
  for (const auto& seg : c.Path) {
    if (auto e = CheckPathSegment(seg)) return e;
  }
  // Columns win over properties, but only for a path of one segment: `note` is the column, while a
  // longer path beginning with note is looked up in the properties.
  if (c.Path.size() == 1 && IsFilterableColumn(c.Path[0])) return ColumnCondition(c.Path[0], c.Op, c.Value);
  if (c.Path.size() == 1 && IsDegree(c.Path[0])) {
    return Errorf(ErrorKind::kInvalidInput, "{} is only valid on the seed of a node filter, not as a dest/edge condition", Quote(c.Path[0]));
  }
  if (!PropertyOperator(c.Op)) {
    return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for property {}", static_cast<int>(c.Op), Quote(c.Path.back()));
  }
  // Only equality gets this treatment; other operators on true or false go on to PropertyTest with
  // the text as written.
  if (c.Kind != ValueKind::Number && (c.Op == CompOp::Eq || c.Op == CompOp::Neq) &&
      (IEquals(c.Value, "true") || IEquals(c.Value, "false"))) {
    // A stored boolean reads as true/false on PostgreSQL and as 1/0 on SQLite.
    const bool t = IEquals(c.Value, "true");
    // `active = TRUE` becomes a test that the stored text is one of "true" and "1", and `active !=
    // TRUE` that it is neither.
    Pred p = Leaf(Pred::Kind::PropIn);
    p.path = c.Path;
    p.negate = c.Op == CompOp::Neq;
    p.texts = t ? std::vector<std::string>{"true", "1"} : std::vector<std::string>{"false", "0"};
    return p;
  }
  return PropertyTest(c);
}

// Sets no comparison, so the one a new Pred starts with applies. The key becomes a path of one
// segment and is not checked here; the caller must pass one that CheckPathSegment would accept.
Pred PropertyTextEquals(std::string key, std::string value) {
  Pred p = Leaf(Pred::Kind::PropCmp);
  p.path = {std::move(key)};
  p.as = PropAs::Text;
  p.value = std::move(value);
  return p;
}

Result<Plan> BuildPlan(const Doc& doc, size_t max_rows) {
  Plan out;
  Builder b;
  for (const auto& let : doc.Lets) {
    auto op = b.Expr(let.Expr.get());
    if (!op) return Wrap(op.error(), fmt::format("evaluating let binding {}: ", Quote(let.Name)));
    out.lets.push_back(Let{let.Name, std::move(*op)});
    // The name is added only after its expression has been planned, so a let can refer to earlier
    // lets but not to itself; its own name inside it is read as a node type.
    b.bound.insert(let.Name);
  }
  switch (doc.Kind) {
    case Kind::Mutation:
      out.answer = Answer::Mutation;
      // The plan only points at the expression, which the document still owns, so the document
      // must outlive the plan. Nothing inside it is planned or checked here.
      out.write = doc.Expr.get();
      return out;
    case Kind::Delete:
      out.answer = Answer::Delete;
      out.write = doc.Expr.get();
      return out;
    case Kind::Count: {
      // A missing expression and one of another kind both end up null and give the same error.
      const auto* c = doc.Expr ? doc.Expr->As<CountExpr>() : nullptr;
      if (!c) return Errorf("aggregate doc must carry CountExpr, got {}", ExprTypeName(doc.Expr.get()));
      out.answer = Answer::Count;
      out.limit = AnswerLimit(doc, max_rows);
      out.offset = doc.Offset;
      auto root = b.Expr(c->Inner.get());
      if (!root) return root.error();
      out.root = std::move(*root);
      if (out.root->kind == OpKind::Scan) {
        // The database counts; only the rows of the answer are read.
        out.count_in_database = true;
        // The cap applies to the rows read and not to the count, which the database makes on its
        // own. For other roots no cap is set.
        out.root->take = RowsToTake(doc, *out.limit);
      }
      return out;
    }
    case Kind::Path: {
      const auto* p = doc.Expr ? doc.Expr->As<PathExpr>() : nullptr;
      if (!p) return Errorf("path doc must carry PathExpr, got {}", ExprTypeName(doc.Expr.get()));
      if (p->From.TypeName.empty() || p->To.TypeName.empty()) return NewError("path: from and to seeds both required");
      out.answer = Answer::Path;
      out.root = NewOp(OpKind::Path);
      // Both ends are scans, so their faults are carried in the plan, and a let name is not
      // resolved here.
      out.root->scan = Scan(p->From);
      out.root->to = Scan(p->To);
      out.root->depth = p->MaxDepth;
      return out;
    }
    default: {
      out.answer = Answer::Nodes;
      out.order = doc.OrderBy;
      out.limit = AnswerLimit(doc, max_rows);
      out.offset = doc.Offset;
      out.projection = doc.Projection;
      auto root = b.Expr(doc.Expr.get());
      if (!root) return root.error();
      out.root = std::move(*root);
      // Rows cut before an explicit order is applied could be the ones that belong first, so an
      // ordered query gets no cap.
      if (!out.order.empty()) return out;
      // A plain filter, or one segment with its own limit around one, reads
      // only the rows its answer needs.
      Op* seg = out.root->kind == OpKind::Slice ? out.root.get() : nullptr;
      Op* scan = seg ? seg->left.get() : out.root.get();
      // Hops, set operations, let names and a segment within a segment stop here, because the
      // number of rows they need from below cannot be told from the limit alone.
      if (scan->kind != OpKind::Scan) return out;
      size_t take = RowsToTake(doc, *out.limit);
      // The need is worked out from the outside in: first what the document wants, then what the
      // segment must read to deliver it.
      if (seg) take = SegmentRowsToTake(*seg, take);
      scan->take = take;
      return out;
    }
  }
}

}  // namespace nq::nqql::plan
