/*
 * Runs a parsed document against the database and returns the nodes and edges that answer it.
 * ExecuteWithParams passes the work to RunDocument, which checks permission, writes the parameter
 * values into the document, builds a plan, evaluates the let bindings and then the root through
 * the recursive RunOp. One Run carries the state they share: the ids of each binding, and a cut
 * flag for walks stopped at the node cap. A cut is refused where a partial set would falsify the
 * answer, and otherwise marks a node answer as truncated. Failures leave through Told, which picks
 * the kind and text the caller sees.
 */
#include "nqql/exec.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "data/driver/driver.h"
#include "nqql/exec_internal.h"
#include "nqql/plan.h"

namespace nq::nqql {
using detail::IdSet;
using detail::Run;

namespace {

Error Wrapped(Error cause, std::string prefix) { return Wrap(std::move(cause), prefix); }

// Whole numbers lose their fraction, so 3.0 gives "3" and 2.5 stays "2.5". The upper test is
// strict because 2^63 does not fit an int64_t while -2^63 does, and casting a double out of range
// is undefined; such values, infinities and NaN go to fmt instead.
std::string NumberText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && v >= -9.2233720368547758e18 && v < 9.2233720368547758e18) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return fmt::format("{}", v);  // shortest text that reads back
}

// For BindCondition's refusal, which comes after nulls, booleans, numbers and strings were
// handled, so arrays and objects are the usual input.
std::string JsonTypeName(const nlohmann::json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return v.type_name();
}

// Replaces a parameter by its value in place. Afterwards the kind is String or Number, so binding
// the same condition again does nothing and the first value stays.
Error BindCondition(PropCondition& c, const Params& params) {
  if (c.Kind != ValueKind::Param) return {};
  // A reference to c.Value itself: once a branch below assigns the value, the name is gone. The
  // error paths use it before that.
  const std::string& name = c.Value;
  if (!params.is_object() || !params.contains(name)) {
    return Error(std::make_shared<ArgumentError>(
        fmt::format("unbound parameter ${} \u2014 pass it in the params object", name)));
  }
  const auto& v = params.at(name);
  if (v.is_null()) {
    return Errorf(ErrorKind::kInvalidInput, "parameter ${} is null \u2014 nulls are not currently supported as bound values", name);
  }
  if (v.is_boolean()) {
    c.Value = v.get<bool>() ? "true" : "false";
    c.Kind = ValueKind::String;
  } else if (v.is_number_integer()) {
    // The integer test is true for unsigned numbers as well; reading those as uint64_t keeps
    // values above the int64_t maximum from turning negative.
    c.Value = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
    c.Kind = ValueKind::Number;
  } else if (v.is_number_float()) {
    c.Value = NumberText(v.get<double>());
    c.Kind = ValueKind::Number;
  } else if (v.is_string()) {
    c.Value = v.get<std::string>();
    c.Kind = ValueKind::String;
  } else {
    return Errorf(ErrorKind::kInvalidInput, "parameter ${} has unsupported type {}", name, JsonTypeName(v));
  }
  return {};
}

Error BindAll(std::vector<PropCondition>& cs, const Params& p) {
  for (auto& c : cs) {
    if (auto e = BindCondition(c, p)) return e;
  }
  return {};
}

// Visits every condition list of the tree and stops at the first error; conditions bound before it
// stay bound. A new expression kind that holds conditions needs a case here, or its parameters
// reach the plan unbound.
Error BindExpr(Expr* e, const Params& p) {
  if (!e) return {};
  switch (e->kind()) {
    case ExprKind::NodeFilter: return BindAll(e->As<NodeFilterExpr>()->Conditions, p);
    case ExprKind::From: return BindAll(e->As<FromExpr>()->Seed.Conditions, p);
    case ExprKind::Hop: {
      auto* h = e->As<HopExpr>();
      if (auto err = BindAll(h->Seed.Conditions, p)) return err;
      for (auto& s : h->Steps) {
        if (auto err = BindAll(s.EdgeConds, p)) return err;
        if (auto err = BindAll(s.DestConds, p)) return err;
      }
      return {};
    }
    case ExprKind::Mutation: {
      auto* m = e->As<MutationExpr>();
      if (auto err = BindAll(m->Props, p)) return err;
      for (auto& me : m->Edges) {
        if (auto err = BindAll(me.EdgeProps, p)) return err;
        if (me.TargetCond) {
          if (auto err = BindCondition(*me.TargetCond, p)) return err;
        }
        if (auto err = BindAll(me.TargetExtraConds, p)) return err;
      }
      return {};
    }
    case ExprKind::Delete: return BindAll(e->As<DeleteExpr>()->Filter.Conditions, p);
    case ExprKind::Count: return BindExpr(e->As<CountExpr>()->Inner.get(), p);
    case ExprKind::Path: {
      auto* pe = e->As<PathExpr>();
      if (auto err = BindAll(pe->From.Conditions, p)) return err;
      return BindAll(pe->To.Conditions, p);
    }
    case ExprKind::Paren: return BindExpr(e->As<ParenExpr>()->Inner.get(), p);
    case ExprKind::Limited: return BindExpr(e->As<LimitedExpr>()->Inner.get(), p);
    case ExprKind::UnaryNot: return BindExpr(e->As<UnaryNotExpr>()->Inner.get(), p);
    case ExprKind::Block: {
      auto* b = e->As<BlockExpr>();
      if (auto err = BindExpr(b->Left.get(), p)) return err;
      return BindExpr(b->Right.get(), p);
    }
  }
  return {};
}

// Keeps only the edges whose two ends are among the nodes.
void KeepEdgesAmong(Subgraph& g) {
  IdSet ids;
  for (const auto& n : g.Nodes) ids.insert(n->ID);
  std::erase_if(g.Edges, [&](const auto& e) {
    return !ids.contains(detail::EdgeFrom(*e)) || !ids.contains(detail::EdgeTo(*e));
  });
}

std::vector<Uuid> NodeIds(const Subgraph& g) {
  std::vector<Uuid> out;
  out.reserve(g.Nodes.size());
  for (const auto& n : g.Nodes) out.push_back(n->ID);
  return out;
}

// A walk cut at its node cap where only its whole answer is right.
Error CutRefused(const Run& run, const char* where) {
  return Error(std::make_shared<BoundError>(fmt::format(
      "a walk reached more than {} nodes, and {} needs all of them \u2014 narrow the seed or the depth",
      run.caller.from_node_cap, where)));
}

Result<Subgraph> RunOp(Run& run, const plan::Op& op);

// A binding keeps only ids, so its nodes are loaded again at each use. A name without a binding
// gives an empty result, not an error.
Result<Subgraph> Bound(Run& run, const std::string& name) {
  auto it = run.bindings.find(name);
  if (it == run.bindings.end()) return Subgraph{};
  return detail::SubgraphFromIDs(run, it->second);
}

// Left nodes whose id is not on the right, with the left side's own edges among them. For left {a,
// b, c} and right {b}, a and c stay, and an edge from a to b goes.
Result<Subgraph> Difference(Run& run, const plan::Op& op) {
  auto l = RunOp(run, *op.left);
  if (!l) return Wrapped(l.error(), "set-difference left: ");
  // Part of the right side would keep nodes on the left that do not belong.
  const bool cut_before = std::exchange(run.cut, false);
  auto r = RunOp(run, *op.right);
  if (!r) return Wrapped(r.error(), "set-difference right (inside !): ");
  if (run.cut) return CutRefused(run, "the right side of `and !`");
  run.cut = cut_before;
  IdSet drop;
  for (const auto& n : r->Nodes) drop.insert(n->ID);
  Subgraph out;
  out.Edges = std::move(l->Edges);
  for (auto& n : l->Nodes) {
    if (!drop.contains(n->ID)) out.Nodes.push_back(std::move(n));
  }
  KeepEdgesAmong(out);
  return out;
}

// Union and intersection, with the edges among the nodes they keep.
Result<Subgraph> Combine(Run& run, const plan::Op& op) {
  auto l = RunOp(run, *op.left);
  if (!l) return Wrapped(l.error(), "block left: ");
  auto r = RunOp(run, *op.right);
  if (!r) return Wrapped(r.error(), "block right: ");
  Subgraph out;
  if (op.kind == plan::OpKind::Union) {
    IdSet seen;
    // Left nodes come first in their order, then those only the right has; a node on both sides is
    // taken once.
    for (auto* side : {&l->Nodes, &r->Nodes}) {
      for (auto& n : *side) {
        if (seen.insert(n->ID).second) out.Nodes.push_back(n);
      }
    }
  } else {
    std::unordered_map<Uuid, std::shared_ptr<data::GraphNode>, detail::UuidHash> left;
    for (auto& n : l->Nodes) left.emplace(n->ID, n);
    IdSet seen;
    // The result follows the right side's order but keeps the left side's node objects. Left [a,
    // b, c] and right [c, a, a] give [c, a], the repeated a being stopped by `seen`.
    for (auto& n : r->Nodes) {
      auto it = left.find(n->ID);
      if (it != left.end() && seen.insert(n->ID).second) out.Nodes.push_back(it->second);
    }
  }
  if (!out.Nodes.empty()) {
    // The edges of the two sides are not merged but read anew, which also finds an edge from a
    // node only the left had to one only the right had.
    auto edges = detail::CollectEdgesBetween(run, NodeIds(out));
    if (!edges) return Wrapped(edges.error(), "collecting block edges: ");
    out.Edges = std::move(*edges);
  }
  return out;
}

Result<Subgraph> RunOp(Run& run, const plan::Op& op) {
  switch (op.kind) {
    case plan::OpKind::Scan: return detail::RunScan(run, op.scan, op.take);
    case plan::OpKind::Bound: return Bound(run, op.binding);
    case plan::OpKind::Hop: {
      // The seeds, and one more than the cap to tell a cut.
      const size_t cap = run.caller.from_node_cap;
      // The left operation of a hop must be a binding or a scan: whatever is not Bound is read
      // through its scan fields. The max matters when the cap is the largest size_t, where cap + 1
      // wraps to 0 and would ask for no seeds.
      auto seeds = op.left->kind == plan::OpKind::Bound ? Bound(run, op.left->binding)
                                                          : detail::RunScan(run, op.left->scan, std::max(cap, cap + 1));
      if (!seeds) return seeds;
      return detail::ExecuteHop(run, op, std::move(*seeds));
    }
    case plan::OpKind::Expand: return detail::ExecuteFrom(run, op);
    case plan::OpKind::Path: return detail::ExecutePath(run, op);
    case plan::OpKind::Union:
    case plan::OpKind::Intersect: return Combine(run, op);
    case plan::OpKind::Difference: return Difference(run, op);
    case plan::OpKind::Slice: {
      auto g = RunOp(run, *op.left);
      if (!g) return g;
      // Cuts this segment alone, before an enclosing operation combines it with others.
      ApplyLimitOffset(*g, op.limit, op.offset);
      return g;
    }
  }
  return Errorf("unsupported plan operation {}", static_cast<int>(op.kind));
}

// Removes top-level properties only; fields such as TLP or Note stay. The nodes are changed in
// place through their shared pointers, so ordering, which may read a property that is not kept,
// has to come first.
void Project(Subgraph& g, const std::vector<std::string>& keep) {
  for (auto& n : g.Nodes) {
    if (!n->Properties.is_object()) continue;
    for (auto it = n->Properties.begin(); it != n->Properties.end();) {
      if (std::find(keep.begin(), keep.end(), it.key()) == keep.end()) {
        it = n->Properties.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// The failure as the caller is told it (see ExecuteWithParams).
Error Told(const Context& ctx, const Caller& caller, Error err) {
  // The new error shows only the given text, without prefixes such as "block left: " that were
  // added on the way up; the whole err is handed along with it.
  auto told = [&err](ErrorKind kind, std::string text) {
    return Error(std::make_shared<CallerError>(kind, std::move(text), err));
  };
  if (const auto* pe = err.As<PermissionError>()) return told(ErrorKind::kForbidden, pe->Msg);
  if (const auto* ae = err.As<ArgumentError>()) return told(ErrorKind::kInvalidInput, ae->Msg);
  if (dynamic_cast<const MutationTargetNotFound*>(err.get())) return err;
  if (const auto* be = err.As<BoundError>()) return told(ErrorKind::kUnprocessable, be->Msg);
  // Asked before the database error is looked at, since a statement stopped by the deadline can
  // itself come back as a driver error.
  if (ctx.Err().Is(Context::DeadlineExceeded())) {
    return told(ErrorKind::kUnavailable,
                fmt::format("query ran longer than {} s \u2014 narrow it with a tighter filter, a smaller depth or "
                            "fewer hops",
                            caller.bounds.timeout.count()));
  }
  // PostgreSQL refuses to read a stored text as a number; SQLite reads it as 0.
  if (const auto* db = err.As<data::driver::DbError>(); db && db->code().starts_with("22")) {
    return told(ErrorKind::kInvalidInput,
                "the query compares a stored value the database cannot convert (a text compared as a number, for "
                "example)");
  }
  switch (err.Kind()) {
    case ErrorKind::kInvalidInput:
    case ErrorKind::kNotFound:
    case ErrorKind::kUnavailable: return err;
    // Whatever has no kind meant for the caller becomes internal.
    default: return WithKind(ErrorKind::kInternal, err);
  }
}

Result<Subgraph> RunDocument(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller,
                             const Params& params);

}  // namespace

// Changes the document: a later run of the same Doc with other params keeps the values bound
// first. Lets are bound before the main expression, so an unbound name in a let is reported first.
Error ResolveParams(Doc& doc, const Params& params) {
  for (auto& let : doc.Lets) {
    if (auto e = BindExpr(let.Expr.get(), params)) return e;
  }
  return BindExpr(doc.Expr.get(), params);
}

Result<Subgraph> ExecuteWithParams(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller,
                                   const Params& params) {
  auto g = RunDocument(ctx, db, doc, caller, params);
  if (!g) return Told(ctx, caller, g.error());
  return g;
}

namespace {

Result<Subgraph> RunDocument(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller,
                             const Params& params) {
  // Comes before the parameters are bound, so a refused write leaves the document as it was.
  if ((doc.Kind == Kind::Mutation || doc.Kind == Kind::Delete) && !caller.may_write) {
    return Error(std::make_shared<PermissionError>("write permission required"));
  }
  if (doc.Kind == Kind::Automation) {
    return Error(std::make_shared<PermissionError>("automation statements are not executable in this context"));
  }
  if (auto e = ResolveParams(doc, params)) return e;
  auto p = plan::BuildPlan(doc, caller.bounds.max_rows);
  if (!p) return p.error();
  Run run(ctx, db, caller);
  // In plan order, since a let can use an earlier one only once its ids are in run.bindings.
  for (const auto& let : p->lets) {
    auto g = RunOp(run, *let.op);
    if (!g) return Wrapped(g.error(), fmt::format("evaluating let binding {}: ", Quote(let.name)));
    // Every later use would build on the partial set, so a cut is refused here. The temporary text
    // lives until the call returns, which is as long as CutRefused reads it.
    if (run.cut) return CutRefused(run, fmt::format("the let binding {}", Quote(let.name)).c_str());
    run.bindings[let.name] = NodeIds(*g);
  }
  switch (p->answer) {
    // Writes and paths return at once: the ordering, limit and projection below are not applied to
    // them.
    case plan::Answer::Mutation: return detail::ExecuteMutationDoc(run, p->write);
    case plan::Answer::Delete: return detail::ExecuteDelete(run, p->write);
    case plan::Answer::Path: return detail::ExecutePath(run, *p->root);
    case plan::Answer::Count: {
      // The database counts the scan itself, so the number does not depend on how many nodes RunOp
      // then returns.
      if (p->count_in_database) {
        auto n = detail::CountScan(run, p->root->scan);
        if (!n) return n.error();
        doc.AggregateCount = *n;
      }
      auto g = RunOp(run, *p->root);
      if (!g) return g;
      if (!p->count_in_database) {
        // Without a database count the nodes are counted, and a cut walk would give too small a
        // number.
        if (run.cut) return CutRefused(run, "a count");
        doc.AggregateCount = static_cast<int64_t>(g->Nodes.size());
      }
      // After the count, which therefore ignores the limit: 10 matches with limit 3 give a count
      // of 10 and 3 nodes.
      ApplyLimitOffset(*g, p->limit, p->offset);
      return g;
    }
    case plan::Answer::Nodes: break;
  }
  auto g = RunOp(run, *p->root);
  if (!g) return g;
  // Sorting must come before the limit, or the limit would keep the first nodes read instead of
  // the first in order.
  if (!p->order.empty()) ApplyOrderBy(*g, p->order);
  ApplyLimitOffset(*g, p->limit, p->offset);
  if (run.cut) g->Truncated = true;
  if (!p->projection.empty()) Project(*g, p->projection);
  return g;
}

}  // namespace

Result<Subgraph> Execute(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller) {
  // With no parameters at hand, any `$name` in the document fails as unbound.
  return ExecuteWithParams(ctx, db, doc, caller, nlohmann::json::object());
}

// A negative offset counts as 0 and a negative limit as none. Only nodes dropped by the limit set
// Truncated: of 10 nodes, offset 8 with limit 5 leaves 2 and no mark, while limit 1 leaves 1 and
// sets it.
void ApplyLimitOffset(Subgraph& g, std::optional<int64_t> limit, std::optional<int64_t> offset) {
  if (!limit && !offset) return;
  const size_t before = g.Nodes.size();
  // Capped at the node count, so an offset past the end empties the list and the iterator stays in
  // range.
  const size_t off = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(offset.value_or(0), 0)), before);
  g.Nodes.erase(g.Nodes.begin(), g.Nodes.begin() + static_cast<std::ptrdiff_t>(off));
  if (limit && *limit >= 0 && static_cast<size_t>(*limit) < g.Nodes.size()) {
    g.Nodes.resize(static_cast<size_t>(*limit));
    g.Truncated = true;
  }
  if (g.Nodes.size() != before && !g.Edges.empty()) KeepEdgesAmong(g);
}

// Stands for a value that is not there. Its first byte is above every ASCII byte, so such nodes
// come after ASCII text and numbers in ascending order, and before them in descending order.
static const std::string kMissing = "\xEF\xBF\xBF";

// These one-segment names are taken from the node's fields before its properties, so a property
// called "note" cannot be reached by the path "note".
std::string ExtractOrderValue(const data::GraphNode* n, const std::vector<std::string>& path) {
  if (!n || path.empty()) return kMissing;
  if (path.size() == 1) {
    const auto& p = path[0];
    if (p == "id") return n->ID.String();
    if (p == "tlp") return n->TLP;
    if (p == "note") return n->Note;
    if (p == "namespace") return n->Namespace;
    if (p == "semantic_label") return n->SemanticLabel;
    if (p == "first_observed" || p == "last_observed") {
      const Time& t = p == "first_observed" ? n->FirstObserved : n->LastObserved;
      if (t.IsZero()) return kMissing;
      auto c = t.UTC().ToCivil();
      // Fixed width from year to millisecond, so for four-digit years the order of the texts is
      // the order of the times. CompareOrderValues does not take it for a number, as parsing stops
      // at the first dash.
      return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day, c.hour, c.minute,
                         c.second, t.Nanosecond() / 1000000);
    }
  }
  const nlohmann::json* cur = &n->Properties;
  for (const auto& seg : path) {
    // Each segment steps one object deeper; a path that runs into an array or a plain value counts
    // as missing.
    if (!cur->is_object()) return kMissing;
    auto it = cur->find(seg);
    if (it == cur->end()) return kMissing;
    cur = &*it;
  }
  if (cur->is_number()) return NumberText(cur->get<double>());
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_boolean()) return cur->get<bool>() ? "true" : "false";
  if (cur->is_null()) return kMissing;
  return cur->dump();
}

namespace {
bool ParseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // The whole text must be the number: "12ab" stops early and fails. strtod skips leading blanks,
  // so " 12" is refused by the test of the first character.
  return end == s.c_str() + s.size() && !std::isspace(static_cast<unsigned char>(s[0]));
}
}  // namespace

// Numbers are compared by value when both texts are numbers, so "9" comes before "10" and "1.0"
// equals "1"; otherwise bytes decide, and "10" comes before "9a".
int CompareOrderValues(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  double x = 0, y = 0;
  if (ParseDouble(a, x) && ParseDouble(b, y)) return x < y ? -1 : (x > y ? 1 : 0);
  return a < b ? -1 : 1;
}

void ApplyOrderBy(Subgraph& g, const std::vector<OrderKey>& keys) {
  if (keys.empty() || g.Nodes.size() < 2) return;
  // Stable, so nodes equal under all keys keep the order they were read in. A later key is asked
  // only when the earlier ones tie, and Desc turns its own key alone.
  std::stable_sort(g.Nodes.begin(), g.Nodes.end(), [&](const auto& a, const auto& b) {
    for (const auto& k : keys) {
      int c = CompareOrderValues(ExtractOrderValue(a.get(), k.Path), ExtractOrderValue(b.get(), k.Path));
      if (c != 0) return k.Desc ? c > 0 : c < 0;
    }
    return false;
  });
}

// Both arrays are present even when empty, while "truncated" is written only when true, so a
// reader must take its absence as false.
nlohmann::ordered_json SubgraphJson(const Subgraph& g) {
  nlohmann::ordered_json out;
  out["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : g.Nodes) out["nodes"].push_back(n->ToJson());
  out["edges"] = nlohmann::ordered_json::array();
  for (const auto& e : g.Edges) out["edges"].push_back(e->ToJson());
  if (g.Truncated) out["truncated"] = true;
  return out;
}

}  // namespace nq::nqql
