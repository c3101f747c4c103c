#include "nqql/exec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "nqql/exec_internal.h"

namespace nq::nqql {
using detail::IdSet;
using detail::Run;

namespace {

Error Wrapped(Error cause, std::string prefix) { return Wrap(std::move(cause), prefix); }

std::string NumberText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && v >= -9.2233720368547758e18 && v < 9.2233720368547758e18) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return fmt::format("{}", v);  // shortest text that reads back
}

std::string JsonTypeName(const nlohmann::json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return v.type_name();
}

Error BindCondition(PropCondition& c, const Params& params) {
  if (c.Kind != ValueKind::Param) return {};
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

Result<Subgraph> ExecuteExpr(Run& run, const Expr* e);

// A walk cut at its node cap where only its whole answer is right.
Error CutRefused(const Run& run, const char* where) {
  return Error(std::make_shared<BoundError>(fmt::format(
      "a walk reached more than {} nodes, and {} needs all of them \u2014 narrow the seed or the depth",
      run.caller.from_node_cap, where)));
}

Result<Subgraph> SetDifference(Run& run, const Expr* left, const Expr* right) {
  auto l = ExecuteExpr(run, left);
  if (!l) return Wrapped(l.error(), "set-difference left: ");
  // Part of the right side would keep nodes on the left that do not belong.
  const bool cut_before = std::exchange(run.cut, false);
  auto r = ExecuteExpr(run, right);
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

Result<Subgraph> ExecuteBlock(Run& run, const BlockExpr& b) {
  const auto* lnot = b.Left ? b.Left->As<UnaryNotExpr>() : nullptr;
  const auto* rnot = b.Right ? b.Right->As<UnaryNotExpr>() : nullptr;
  if (b.Op == BoolOp::And) {
    if (rnot) return SetDifference(run, b.Left.get(), rnot->Inner.get());
    if (lnot) return SetDifference(run, b.Right.get(), lnot->Inner.get());
  } else {
    if (lnot) {
      return NewError(
          ErrorKind::kInvalidInput, "`!X or Y` is ambiguous \u2014 use `Y and !X` for set difference, or parenthesise explicitly");
    }
    if (rnot) {
      return NewError(
          ErrorKind::kInvalidInput, "`Y or !X` is ambiguous \u2014 use `Y and !X` for set difference, or parenthesise explicitly");
    }
  }
  auto l = ExecuteExpr(run, b.Left.get());
  if (!l) return Wrapped(l.error(), "block left: ");
  auto r = ExecuteExpr(run, b.Right.get());
  if (!r) return Wrapped(r.error(), "block right: ");
  Subgraph out;
  if (b.Op == BoolOp::Or) {
    IdSet seen;
    for (auto* side : {&l->Nodes, &r->Nodes}) {
      for (auto& n : *side) {
        if (seen.insert(n->ID).second) out.Nodes.push_back(n);
      }
    }
  } else {
    std::unordered_map<Uuid, std::shared_ptr<data::GraphNode>, detail::UuidHash> left;
    for (auto& n : l->Nodes) left.emplace(n->ID, n);
    IdSet seen;
    for (auto& n : r->Nodes) {
      auto it = left.find(n->ID);
      if (it != left.end() && seen.insert(n->ID).second) out.Nodes.push_back(it->second);
    }
  }
  if (!out.Nodes.empty()) {
    auto edges = detail::CollectEdgesBetween(run, NodeIds(out));
    if (!edges) return Wrapped(edges.error(), "collecting block edges: ");
    out.Edges = std::move(*edges);
  }
  return out;
}

const std::vector<Uuid>* LookupBinding(Run& run, const std::string& name) {
  auto it = run.bindings.find(name);
  return it == run.bindings.end() ? nullptr : &it->second;
}

Result<Subgraph> ExecuteExpr(Run& run, const Expr* e) {
  if (!e) return Errorf("unsupported expression type: {}", ExprTypeName(e));
  switch (e->kind()) {
    case ExprKind::NodeFilter: {
      const auto& f = *e->As<NodeFilterExpr>();
      if (f.Conditions.empty()) {
        if (const auto* ids = LookupBinding(run, f.TypeName)) return detail::SubgraphFromIDs(run, *ids);
      }
      return detail::ExecuteNodeFilter(run, f);
    }
    case ExprKind::Hop: {
      const auto& h = *e->As<HopExpr>();
      if (h.Seed.Conditions.empty()) {
        if (const auto* ids = LookupBinding(run, h.Seed.TypeName)) {
          HopExpr seeded;
          seeded.Seed.TypeName = kBindingSeedType;
          PropCondition c;
          c.Path = {kBindingSeedType};
          c.Value = EncodeIDSet(*ids);
          seeded.Seed.Conditions.push_back(std::move(c));
          seeded.Steps = h.Steps;
          return detail::ExecuteHop(run, seeded);
        }
      }
      return detail::ExecuteHop(run, h);
    }
    case ExprKind::From: return detail::ExecuteFrom(run, *e->As<FromExpr>());
    case ExprKind::Block: return ExecuteBlock(run, *e->As<BlockExpr>());
    case ExprKind::Paren: return ExecuteExpr(run, e->As<ParenExpr>()->Inner.get());
    case ExprKind::Limited: {
      const auto& l = *e->As<LimitedExpr>();
      auto g = ExecuteExpr(run, l.Inner.get());
      if (!g) return g;
      ApplyLimitOffset(*g, l.Limit, l.Offset);
      return g;
    }
    case ExprKind::UnaryNot:
      return NewError(
          ErrorKind::kInvalidInput, "unary `!` is only valid inside a block expression (e.g. `A and !B`); standalone `!X` is ambiguous");
    default: return Errorf("unsupported expression type: {}", ExprTypeName(e));
  }
}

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

}  // namespace

Error ResolveParams(Doc& doc, const Params& params) {
  for (auto& let : doc.Lets) {
    if (auto e = BindExpr(let.Expr.get(), params)) return e;
  }
  return BindExpr(doc.Expr.get(), params);
}

namespace {

// The node filter a document's expression is, when it is a plain one: its
// answer needs no more rows than its limit, or just a count.
const NodeFilterExpr* PlainFilter(Run& run, const Expr* e) {
  const auto* f = e ? e->As<NodeFilterExpr>() : nullptr;
  if (!f || f->TypeName == kBindingSeedType) return nullptr;
  if (f->Conditions.empty() && LookupBinding(run, f->TypeName)) return nullptr;
  return f;
}

// The rows a document's answer may hold: its limit, at most the bound.
int64_t AnswerLimit(const Doc& doc, const Caller& caller) {
  const auto most = static_cast<int64_t>(std::min<size_t>(caller.bounds.max_rows, INT64_MAX));
  return doc.Limit ? std::min(*doc.Limit, most) : most;
}

// Rows enough to answer `limit` after `offset` and to tell a cut.
size_t RowsToTake(const Doc& doc, int64_t limit) {
  const auto off = static_cast<uint64_t>(std::max<int64_t>(doc.Offset.value_or(0), 0));
  return static_cast<size_t>(std::min<uint64_t>(off + static_cast<uint64_t>(limit) + 1, SIZE_MAX / 2));
}

// The rows a segment around a plain filter needs so that `after` rows are
// left once its own offset and limit have run.
size_t SegmentRowsToTake(const LimitedExpr& seg, size_t after) {
  const auto off = static_cast<size_t>(std::max<int64_t>(seg.Offset.value_or(0), 0));
  size_t keep = after;
  if (seg.Limit) keep = std::min(keep, static_cast<size_t>(std::max<int64_t>(*seg.Limit, 0)) + 1);
  return std::min(off + keep, SIZE_MAX / 2);
}

}  // namespace

Result<Subgraph> ExecuteWithParams(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller,
                                   const Params& params) {
  if ((doc.Kind == Kind::Mutation || doc.Kind == Kind::Delete) && !caller.may_write) {
    return Error(std::make_shared<PermissionError>("write permission required"));
  }
  if (doc.Kind == Kind::Automation) {
    return Error(std::make_shared<PermissionError>("automation statements are not executable in this context"));
  }
  if (auto e = ResolveParams(doc, params)) return e;
  Run run(ctx, db, caller);
  for (const auto& let : doc.Lets) {
    auto g = ExecuteExpr(run, let.Expr.get());
    if (!g) return Wrapped(g.error(), fmt::format("evaluating let binding {}: ", Quote(let.Name)));
    if (run.cut) return CutRefused(run, fmt::format("the let binding {}", Quote(let.Name)).c_str());
    run.bindings[let.Name] = NodeIds(*g);
  }
  switch (doc.Kind) {
    case Kind::Mutation: return detail::ExecuteMutationDoc(run, doc.Expr.get());
    case Kind::Delete: return detail::ExecuteDelete(run, doc.Expr.get());
    case Kind::Count: {
      const auto* c = doc.Expr ? doc.Expr->As<CountExpr>() : nullptr;
      if (!c) return Errorf("aggregate doc must carry CountExpr, got {}", ExprTypeName(doc.Expr.get()));
      const int64_t limit = AnswerLimit(doc, caller);
      Result<Subgraph> g = Subgraph{};
      if (const auto* f = PlainFilter(run, c->Inner.get())) {
        // The database counts; only the rows of the answer are read.
        auto n = detail::CountNodeFilter(run, *f);
        if (!n) return n.error();
        doc.AggregateCount = *n;
        g = detail::ExecuteNodeFilter(run, *f, RowsToTake(doc, limit));
        if (!g) return g;
      } else {
        g = ExecuteExpr(run, c->Inner.get());
        if (!g) return g;
        if (run.cut) return CutRefused(run, "a count");
        doc.AggregateCount = static_cast<int64_t>(g->Nodes.size());
      }
      ApplyLimitOffset(*g, limit, doc.Offset);
      return g;
    }
    case Kind::Path: {
      const auto* p = doc.Expr ? doc.Expr->As<PathExpr>() : nullptr;
      if (!p) return Errorf("path doc must carry PathExpr, got {}", ExprTypeName(doc.Expr.get()));
      return detail::ExecutePath(run, *p);
    }
    default: {
      const int64_t limit = AnswerLimit(doc, caller);
      // `filter limit N` is one segment with its own limit around the filter.
      const auto* seg = doc.Expr ? doc.Expr->As<LimitedExpr>() : nullptr;
      const NodeFilterExpr* f =
          doc.OrderBy.empty() ? PlainFilter(run, seg ? seg->Inner.get() : doc.Expr.get()) : nullptr;
      Result<Subgraph> g = Subgraph{};
      if (f) {
        size_t take = RowsToTake(doc, limit);
        if (seg) take = SegmentRowsToTake(*seg, take);
        g = detail::ExecuteNodeFilter(run, *f, take);
        if (g && seg) ApplyLimitOffset(*g, seg->Limit, seg->Offset);
      } else {
        g = ExecuteExpr(run, doc.Expr.get());
      }
      if (!g) return g;
      if (!doc.OrderBy.empty()) ApplyOrderBy(*g, doc.OrderBy);
      ApplyLimitOffset(*g, limit, doc.Offset);
      if (run.cut) g->Truncated = true;
      if (!doc.Projection.empty()) Project(*g, doc.Projection);
      return g;
    }
  }
}

Result<Subgraph> Execute(const Context& ctx, const data::Client& db, Doc& doc, const Caller& caller) {
  return ExecuteWithParams(ctx, db, doc, caller, nlohmann::json::object());
}

void ApplyLimitOffset(Subgraph& g, std::optional<int64_t> limit, std::optional<int64_t> offset) {
  if (!limit && !offset) return;
  const size_t before = g.Nodes.size();
  const size_t off = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(offset.value_or(0), 0)), before);
  g.Nodes.erase(g.Nodes.begin(), g.Nodes.begin() + static_cast<std::ptrdiff_t>(off));
  if (limit && *limit >= 0 && static_cast<size_t>(*limit) < g.Nodes.size()) {
    g.Nodes.resize(static_cast<size_t>(*limit));
    g.Truncated = true;
  }
  if (g.Nodes.size() != before && !g.Edges.empty()) KeepEdgesAmong(g);
}

static const std::string kMissing = "\xEF\xBF\xBF";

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
      return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day, c.hour, c.minute,
                         c.second, t.Nanosecond() / 1000000);
    }
  }
  const nlohmann::json* cur = &n->Properties;
  for (const auto& seg : path) {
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
  return end == s.c_str() + s.size() && !std::isspace(static_cast<unsigned char>(s[0]));
}
}  // namespace

int CompareOrderValues(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  double x = 0, y = 0;
  if (ParseDouble(a, x) && ParseDouble(b, y)) return x < y ? -1 : (x > y ? 1 : 0);
  return a < b ? -1 : 1;
}

void ApplyOrderBy(Subgraph& g, const std::vector<OrderKey>& keys) {
  if (keys.empty() || g.Nodes.size() < 2) return;
  std::stable_sort(g.Nodes.begin(), g.Nodes.end(), [&](const auto& a, const auto& b) {
    for (const auto& k : keys) {
      int c = CompareOrderValues(ExtractOrderValue(a.get(), k.Path), ExtractOrderValue(b.get(), k.Path));
      if (c != 0) return k.Desc ? c > 0 : c < 0;
    }
    return false;
  });
}

std::string EncodeIDSet(const std::vector<Uuid>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id.String();
  }
  return out;
}

std::vector<Uuid> DecodeIDSet(std::string_view text) {
  std::vector<Uuid> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    if (auto u = Uuid::Parse(piece)) out.push_back(*u);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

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
