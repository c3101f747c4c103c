// Node filters: one query per filter, every condition a predicate with its
// value bound; JSON keys reach the SQL text only through sqlpath.h.
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "data/gen/consortium.h"
#include "data/gen/tenant.h"
#include "data/sql/builder.h"
#include "consortium/membership.h"
#include "graph/tlp.h"
#include "nqql/exec_internal.h"
#include "nqql/sqlpath.h"

namespace nq::nqql::detail {
namespace gn = data::graphnode;
namespace ge = data::graphedge;
using data::sql::Frag;
using data::sql::Selector;

// Turns the conditions of a node filter into one database predicate, then runs it to load or count
// the matching nodes. FilterPredicate sets the fixed scope (live nodes, node type, tenant or
// consortium) and joins the conditions to it, sending degree names to DegreePredicate and the rest
// to JsonbPredicate. That one passes a lone name from the list below to ColumnPredicate and reads
// other paths from the JSON properties. Most predicates are closures that write their SQL when the
// query is built, so they hold copies of their values. Bad input fails while the predicate is
// made, before the node query runs.
constexpr std::array<std::string_view, 11> kColumns = {"id",   "tlp",    "archived",       "namespace",
                                                       "note", "first_observed", "last_observed", "labels",
                                                       "semantic_label", "verdict", "consortium"};
bool IsFilterableColumn(std::string_view s) {
  return std::find(kColumns.begin(), kColumns.end(), s) != kColumns.end();
}

// The result is in UTC whatever zone the text was written in, so the comparisons of both observed
// fields work on one zone.
Result<Time> ParseTemporalValue(const std::string& text) {
  auto t = Time::ParseFlexible(text);
  if (!t) {
    return Errorf(ErrorKind::kInvalidInput, "unrecognised timestamp {} \u2014 try ISO-8601 (2025-01-01 or 2025-01-01T12:00:00Z)", Quote(text));
  }
  return t->UTC();
}

// The match is exact and case-sensitive: "Malicious" is refused as invalid input rather than
// folded to lower case.
Result<gn::Verdict> ParseVerdict(const std::string& value) {
  if (value != "malicious" && value != "suspicious" && value != "unknown") {
    return Errorf(ErrorKind::kInvalidInput, "invalid verdict {} (want malicious|suspicious|unknown)", Quote(value));
  }
  return gn::Verdict{value};
}

namespace {

bool IsColumn(std::string_view s) { return IsFilterableColumn(s); }
bool IsDegree(std::string_view s) { return s == "degree" || s == "in_degree" || s == "out_degree"; }

// A predicate of raw SQL text built at query time from the selector.
gn::Pred RawNode(std::function<Frag(const Selector&)> f) {
  // The fragment is made when the predicate is applied, since column names and dialect are known
  // only from the selector. By then the caller's condition may be gone, so closures passed in here
  // must capture by value.
  return gn::Pred{[f = std::move(f)](Selector& s) { s.Where(f(s)); }};
}

// Only `a` is lowered, so `b` must already be lower case: IEquals("TRUE", "true") holds,
// IEquals("true", "TRUE") does not.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Shared by first_observed and last_observed. These are the only fields here that take `<`; the
// substring operators have no meaning for a time and end in the default as invalid input.
template <class F>
Result<gn::Pred> CompareTime(const F& field, CompOp op, const Time& v, std::string_view name) {
  switch (op) {
    case CompOp::Eq: return field.EQ(v);
    case CompOp::Neq: return field.NEQ(v);
    case CompOp::Gte: return field.GTE(v);
    case CompOp::Lte: return field.LTE(v);
    case CompOp::Lt: return field.LT(v);
    default: return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for time field {}", static_cast<int>(op), Quote(name));
  }
}

Result<gn::Pred> TextColumn(const char* column, CompOp op, const std::string& v) {
  if (op == CompOp::Eq || op == CompOp::Neq) {
    std::string col = column;
    return RawNode([col, op, v](const Selector& s) {
      Frag f;
      // The column name comes from the fixed names in ColumnPredicate and may be raw text; the
      // value is user input and must stay a bound argument. By SQL's rules a NULL column satisfies
      // neither = nor !=, so such a node is matched by neither.
      f.Raw(s.C(col)).Raw(op == CompOp::Eq ? " = " : " != ").Arg(v);
      return f;
    });
  }
  if (op == CompOp::Contains || op == CompOp::NotContains) {
    if (auto e = CheckContainsValue(v)) return e;
    std::string col = column;
    return RawNode([col, op, v](const Selector& s) {
      return LikeFrag(s, s.C(col), op == CompOp::NotContains, ContainsPattern(v));
    });
  }
  return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for field {}", static_cast<int>(op), Quote(column));
}

// Each column accepts its own set of operators and checks its value first, so a malformed UUID,
// verdict or timestamp is answered as invalid input and does not reach the database.
Result<gn::Pred> ColumnPredicate(const std::string& name, CompOp op, const std::string& value) {
  if (name == "id") {
    auto id = Uuid::Parse(value);
    if (!id) return WithKind(ErrorKind::kInvalidInput, Wrap(id.error(), "invalid UUID for id filter: "));
    if (op == CompOp::Eq) return gn::ID.EQ(*id);
    if (op == CompOp::Neq) return gn::ID.NEQ(*id);
    return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for field {}", static_cast<int>(op), Quote(name));
  }
  if (name == "tlp" || name == "note" || name == "namespace" || name == "semantic_label") {
    return TextColumn(name.c_str(), op, value);
  }
  // The labels are searched as the text of their JSON array. With = the value apt becomes the
  // pattern %"apt"%, which finds ["apt","x"] but not ["apt28"]; with ~= it becomes %apt% and finds
  // both. Both forms are LIKE patterns, so the length check covers = as well.
  if (name == "labels") {
    if (op != CompOp::Eq && op != CompOp::Contains && op != CompOp::NotContains) {
      return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for field {} (use = for exact label or ~= / !~= for substring)",
                    static_cast<int>(op), Quote(name));
    }
    if (auto e = CheckContainsValue(value)) return e;
    // = looks for the value as a whole JSON string of the stored labels, as
    // the database writes it (quotes and backslashes escaped).
    std::string pattern = op == CompOp::Eq ? ContainsPattern(nlohmann::json(value).dump()) : ContainsPattern(value);
    return RawNode([op, pattern](const Selector& s) {
      return LikeFrag(s, "CAST(" + s.C(gn::FieldLabels) + " AS TEXT)", op == CompOp::NotContains, pattern);
    });
  }
  if (name == "verdict") {
    auto v = ParseVerdict(value);
    if (!v) return v.error();
    if (op == CompOp::Eq) return gn::VerdictField.EQ(*v);
    if (op == CompOp::Neq) return gn::VerdictField.NEQ(*v);
    return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for field {}", static_cast<int>(op), Quote(name));
  }
  if (name == "first_observed" || name == "last_observed") {
    auto t = ParseTemporalValue(value);
    if (!t) return Wrap(t.error(), fmt::format("invalid timestamp for {}: ", name));
    if (name == "first_observed") return CompareTime(gn::FirstObserved, op, *t, name);
    return CompareTime(gn::LastObserved, op, *t, name);
  }
  // FilterPredicate takes the consortium condition out before conditions reach this point, because
  // it needs a membership lookup that a plain column comparison cannot make.
  if (name == "consortium") {
    return NewError(ErrorKind::kInvalidInput, "consortium predicate must be evaluated by executeNodeFilter, not columnPredicate");
  }
  return Errorf(ErrorKind::kInvalidInput, "column-level filtering not yet supported for field {}", Quote(name));
}

// Compares a count of the node's live edges, taken by a correlated subquery, with the condition's
// value. A scope narrows the count to one edge type. The caller must have checked that the path is
// a single degree name.
gn::Pred DegreePredicate(const PropCondition& c) {
  int64_t n = 0;
  const auto& v = c.Value;
  // Both tests are needed: the error code catches text with no number or one out of range, the end
  // pointer catches trailing text. For "12x" the parse succeeds and leaves 12 in n, so n is reset
  // and the comparison is made with 0.
  if (std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc() ||
      std::from_chars(v.data(), v.data() + v.size(), n).ptr != v.data() + v.size()) {
    n = 0;
  }
  const std::string name = c.Path[0];
  const std::string scope = c.Scope;
  const CompOp op = c.Op;
  return RawNode([=](const Selector& s) {
    const std::string id = s.C(gn::FieldID);
    Frag f;
    f.Raw("(SELECT COUNT(*) FROM " + data::sql::Quote(ge::Table) + " WHERE ");
    if (name == "in_degree") {
      f.Raw("graph_edges.graph_node_inbound_edges = " + id);
    } else if (name == "out_degree") {
      f.Raw("graph_edges.graph_node_outbound_edges = " + id);
    } else {
      // An edge from a node to itself satisfies both sides of the OR but is one row, so it adds 1
      // to degree while adding 1 to in_degree and 1 to out_degree. Degree is therefore not always
      // the sum of the two.
      f.Raw("(graph_edges.graph_node_outbound_edges = " + id + " OR graph_edges.graph_node_inbound_edges = " + id +
            ")");
    }
    f.Raw(" AND NOT graph_edges.archived");
    if (!scope.empty()) f.Raw(" AND graph_edges.type_name = ").Arg(scope);
    f.Raw(") ");
    switch (op) {
      case CompOp::Eq: f.Raw("= "); break;
      case CompOp::Neq: f.Raw("!= "); break;
      case CompOp::Gte: f.Raw(">= "); break;
      case CompOp::Lte: f.Raw("<= "); break;
      // A count is never -1, so any other operator matches no node. The trailing comparison is
      // there to take the argument bound below, which every branch must leave room for.
      default: f.Raw("= -1 AND 1 = "); break;
    }
    f.Arg(n);
    return f;
  });
}

}  // namespace

// The limit is in bytes, not characters, and is measured before escaping and before the
// surrounding % signs: 10000 bytes pass, 10001 do not.
Error CheckContainsValue(std::string_view value) {
  constexpr size_t kMaxContainsBytes = 10000;
  if (value.size() <= kMaxContainsBytes) return {};
  return Errorf(ErrorKind::kInvalidInput, "a contains value may hold at most {} bytes", kMaxContainsBytes);
}

// Wildcards inside the value are escaped so that they match themselves: 50% becomes %50\%%, where
// only the outer signs are wildcards. The result must be used through LikeFrag, which makes the
// backslash the escape character in both dialects.
std::string ContainsPattern(std::string_view value) { return "%" + data::sql::EscapeLike(value) + "%"; }

Frag LikeFrag(const Selector& s, const std::string& lhs, bool negate, std::string pattern) {
  Frag f;
  f.Raw(lhs).Raw(negate ? " NOT LIKE " : " LIKE ").Arg(std::move(pattern));
  // PostgreSQL's LIKE escapes with a backslash by default; SQLite's has no
  // escape character unless one is named.
  if (s.dialect() == data::sql::Dialect::SQLite) f.Raw(" ESCAPE ").Arg(std::string("\\"));
  return f;
}

// Null means the operator has no form for a property; `<` is such a case, and JsonbPredicate
// refuses it on seeing null. For the two LIKE operators JsonbPredicate needs only a non-null
// answer, as LikeFrag writes their SQL.
const char* OpText(CompOp op) {
  switch (op) {
    case CompOp::Eq: return " = ";
    case CompOp::Neq: return " != ";
    case CompOp::Gte: return " >= ";
    case CompOp::Lte: return " <= ";
    case CompOp::Contains: return " LIKE ";
    case CompOp::NotContains: return " NOT LIKE ";
    default: return nullptr;
  }
}

Result<gn::Pred> JsonbPredicate(const PropCondition& c) {
  for (const auto& seg : c.Path) {
    // JSON keys become part of the SQL text and cannot be bound, so every segment has to pass
    // before anything is built from the path.
    if (auto e = CheckPathSegment(seg)) return e;
  }
  // A lone column name means the column, even if the properties hold a key of that name. A longer
  // path that starts with such a name still reads the properties.
  if (c.Path.size() == 1 && IsColumn(c.Path[0])) return ColumnPredicate(c.Path[0], c.Op, c.Value);
  if (c.Path.size() == 1 && IsDegree(c.Path[0])) {
    return Errorf(ErrorKind::kInvalidInput, "{} is only valid on the seed of a node filter, not as a dest/edge condition", Quote(c.Path[0]));
  }
  const char* op = OpText(c.Op);
  if (!op) return Errorf(ErrorKind::kInvalidInput, "operator {} not supported for property {}", static_cast<int>(c.Op), Quote(c.Path.back()));
  if (c.Op == CompOp::Contains || c.Op == CompOp::NotContains) {
    if (auto e = CheckContainsValue(c.Value)) return e;
  }
  const auto path = c.Path;
  const CompOp cop = c.Op;
  const bool number = c.Kind == ValueKind::Number;
  const std::string value = c.Value;
  // The path is checked above; building it again inside the predicate cannot fail.
  return RawNode([=](const Selector& s) {
    const std::string e = JsonTextPath(s.C(gn::FieldProperties), path).value();
    Frag f;
    // Without the casts the comparison would be on text, where "10" sorts before "9". PostgreSQL
    // raises an error when a stored value is not numeric, so one such row can fail the whole
    // query.
    if (number && (cop == CompOp::Eq || cop == CompOp::Neq || cop == CompOp::Gte || cop == CompOp::Lte)) {
      f.Raw("CAST(" + e + " AS NUMERIC)").Raw(op).Raw("CAST(").Arg(value).Raw(" AS NUMERIC)");
    } else if ((cop == CompOp::Eq || cop == CompOp::Neq) && (IEquals(value, "true") || IEquals(value, "false"))) {
      const bool t = IEquals(value, "true");
      f.Raw("CAST(" + e + " AS TEXT)")
          .Raw(cop == CompOp::Eq ? " IN (" : " NOT IN (")
          .Arg(std::string(t ? "true" : "false"))
          .Raw(", ")
          .Arg(std::string(t ? "1" : "0"))
          .Raw(")");
    } else if (cop == CompOp::Contains || cop == CompOp::NotContains) {
      f = LikeFrag(s, e, cop == CompOp::NotContains, ContainsPattern(value));
    } else {
      // What is left compares as text in the database's own order, including >= and <= with a
      // value not given as a number.
      f.Raw(e).Raw(op).Arg(value);
    }
    return f;
  });
}

// "indicator" is not stored as a type: it stands for nbi and hbi together, and excluding it
// excludes both.
gn::Pred NodeTypePredicate(const std::string& type_name, bool include) {
  if (type_name == "indicator") {
    std::vector<std::string> pair{"nbi", "hbi"};
    return include ? gn::TypeName.In(pair) : gn::TypeName.NotIn(pair);
  }
  return include ? gn::TypeName.EQ(type_name) : gn::TypeName.NEQ(type_name);
}

// Splits off the one condition that sets whose nodes are read, keeping the others in order. A
// second consortium condition, an operator other than =, or a value that is no UUID is an
// ArgumentError. Without such a condition `consortium` stays empty and the filter stays within the
// tenant.
Result<ConsortiumScope> ExtractConsortiumScope(const std::vector<PropCondition>& conditions) {
  ConsortiumScope out;
  const PropCondition* scope = nullptr;
  for (const auto& c : conditions) {
    if (c.Path.size() == 1 && c.Path[0] == "consortium") {
      if (scope) {
        return Error(std::make_shared<ArgumentError>("only one consortium= predicate is supported per node filter"));
      }
      scope = &c;
    } else {
      out.rest.push_back(c);
    }
  }
  if (!scope) return out;
  if (scope->Op != CompOp::Eq) {
    return Error(
        std::make_shared<ArgumentError>("consortium predicate only supports `=` (e.g. consortium=\"<uuid>\")"));
  }
  auto id = Uuid::Parse(scope->Value);
  if (!id) {
    return Error(std::make_shared<ArgumentError>(
        fmt::format("consortium value must be a UUID, got {}", Quote(scope->Value))));
  }
  out.consortium = *id;
  return out;
}

namespace {

// The query predicate of a node filter, or none when it can match nothing
// (a consortium the tenant is not a member of).
Result<std::optional<gn::Pred>> FilterPredicate(Run& run, const NodeFilterExpr& f) {
  auto scope = ExtractConsortiumScope(f.Conditions);
  if (!scope) return scope.error();
  const std::vector<PropCondition>& conds = scope->rest;
  // These and the scope added below are joined by AND outside the user's conditions, so an OR
  // between conditions can never bring in archived nodes, other types or nodes outside the scope.
  std::vector<gn::Pred> preds{gn::Archived.EQ(false), NodeTypePredicate(f.TypeName, true)};
  if (scope->consortium) {
    // Nodes shared into the consortium, whoever owns them, up to the
    // caller's clearance; a tenant outside it sees nothing.
    auto member = consortium::CheckMembership(run.ctx, run.db, *scope->consortium, run.caller.tenant);
    if (!member) return member.error();
    // None is not an error: ExecuteNodeFilter turns it into an empty answer and CountNodeFilter
    // into 0, without a node query.
    if (!*member) return std::optional<gn::Pred>();
    preds.push_back(gn::Consortium.HasWith({data::consortium::ID(*scope->consortium)}));
    preds.push_back(gn::TLP.In(graph::AllowedTLPs(run.caller.clearance)));
  } else {
    preds.push_back(gn::Org.HasWith({data::tenant::ID(run.caller.tenant)}));
  }
  std::vector<gn::Pred> cps;
  for (const auto& c : conds) {
    // Degree conditions must be taken here, since JsonbPredicate rejects them.
    if (c.Path.size() == 1 && IsDegree(c.Path[0])) {
      cps.push_back(DegreePredicate(c));
      continue;
    }
    auto p = JsonbPredicate(c);
    if (!p) return p.error();
    cps.push_back(std::move(*p));
  }
  // With no conditions nothing is added and the scope alone decides; a single one needs no
  // joining, so BoolOp matters only from two on.
  if (cps.size() == 1) {
    preds.push_back(std::move(cps[0]));
  } else if (cps.size() > 1) {
    preds.push_back(f.BoolOp == BoolOp::And ? gn::And(std::move(cps)) : gn::Or(std::move(cps)));
  }
  return std::optional<gn::Pred>(gn::And(std::move(preds)));
}

}  // namespace

Result<Subgraph> ExecuteNodeFilter(Run& run, const NodeFilterExpr& f, std::optional<size_t> take) {
  // A binding seed carries its node ids encoded in the value of its first condition. It has to be
  // handled before FilterPredicate, which would read that value as an ordinary condition; no
  // condition at all decodes as an empty text.
  if (f.TypeName == kBindingSeedType) {
    return SubgraphFromIDs(run, DecodeIDSet(f.Conditions.empty() ? std::string_view() : f.Conditions[0].Value));
  }
  auto pred = FilterPredicate(run, f);
  if (!pred) return pred.error();
  if (!*pred) return Subgraph{};
  int limit = run.meter.ReadLimit();
  // The smaller limit wins. With 100 rows left in the budget ReadLimit gives 101, so a take of 5
  // reads 5. With 3 left it gives 4, and a fourth row makes Take below fail instead of returning a
  // silently shortened answer.
  if (take) limit = static_cast<int>(std::min<size_t>(*take, static_cast<size_t>(limit)));
  auto rows = run.db.GraphNode().Query().Where(std::move(**pred)).Limit(limit).All(run.ctx);
  if (!rows) return Wrap(rows.error(), "executing node filter: ");
  size_t bytes = 0;
  for (const auto& n : *rows) bytes += ApproxBytes(*n);
  if (auto e = run.meter.Take(rows->size(), bytes)) return e;
  Subgraph out;
  out.Nodes = std::move(*rows);
  return out;
}

// Builds its predicate as ExecuteNodeFilter does, so a count and a listing agree on what matches.
// No node records are loaded, and nothing is charged to the meter.
Result<int64_t> CountNodeFilter(Run& run, const NodeFilterExpr& f) {
  auto pred = FilterPredicate(run, f);
  if (!pred) return pred.error();
  if (!*pred) return int64_t{0};
  auto n = run.db.GraphNode().Query().Where(std::move(**pred)).Count(run.ctx);
  if (!n) return Wrap(n.error(), "executing node filter: ");
  return *n;
}

}  // namespace nq::nqql::detail
