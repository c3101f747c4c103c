/*
 * Turns a parsed document into text by walking its expression tree recursively. DocText writes the
 * document's fields in a fixed order and hands each expression to ExprText, which picks a form by
 * node kind and calls itself for nested expressions. The small helpers below render the leaves:
 * conditions, filters, hop steps and mutation edges. The conformance test compares the result as
 * an exact string, so a change in spacing, order or what is left out changes the expected text of
 * its cases.
 */
#include "doc_text.h"

#include <fmt/format.h>

#include "nqql/quote.h"

namespace nq::nqql::testing {

namespace {

// No default label, so compilers that check switches over enums can point out a new operator; "?"
// is left for a value that none of the cases names.
const char* opText(CompOp op) {
  switch (op) {
    case CompOp::Eq: return "=";
    case CompOp::Neq: return "!=";
    case CompOp::Gte: return ">=";
    case CompOp::Lte: return "<=";
    case CompOp::Contains: return "~=";
    case CompOp::NotContains: return "!~=";
    case CompOp::Lt: return "<";
  }
  return "?";
}

const char* kindText(Kind k) {
  switch (k) {
    case Kind::Query: return "query";
    case Kind::Mutation: return "mutation";
    case Kind::Delete: return "delete";
    case Kind::Count: return "count";
    case Kind::Path: return "path";
    case Kind::Automation: return "automation";
  }
  return "?";
}

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    out += path[i];
  }
  return out;
}

// The value is printed as it is stored, without parsing numbers. Path {"degree"}, scope
// "resolves_to", Eq and the number "1" give `degree[resolves_to] = 1`.
std::string condText(const PropCondition& c) {
  std::string out = joinPath(c.Path);
  if (!c.Scope.empty()) out += "[" + c.Scope + "]";
  out += fmt::format(" {} ", opText(c.Op));
  switch (c.Kind) {
    case ValueKind::String: out += QuoteText(c.Value); break;
    case ValueKind::Number: out += c.Value; break;
    case ValueKind::Param: out += "$" + c.Value; break;
  }
  if (c.Temporal) out += " temporal";
  return out;
}

// An empty list gives `[]`, so callers that want nothing shown must test for emptiness themselves.
std::string condsText(const std::vector<PropCondition>& cs) {
  std::string out = "[";
  for (size_t i = 0; i < cs.size(); ++i) {
    if (i) out += ", ";
    out += condText(cs[i]);
  }
  return out + "]";
}

std::string boolText(BoolOp op) { return op == BoolOp::Or ? "or" : "and"; }

// The short form needs both no conditions and And. With Or and no conditions the text is `(filter
// hbi or [])`, so an unexpected operator still shows up in a comparison.
std::string filterText(const NodeFilterExpr& f) {
  if (f.Conditions.empty() && f.BoolOp == BoolOp::And) return "(filter " + f.TypeName + ")";
  return fmt::format("(filter {} {} {})", f.TypeName, boolText(f.BoolOp), condsText(f.Conditions));
}

// An empty type stands for any type and prints as `*`: include with "" gives `+*`, exclude with
// "nbi" gives `-nbi`.
std::string typeSel(bool include, const std::string& type) {
  return std::string(include ? "+" : "-") + (type.empty() ? "*" : type);
}

// An outbound step ending on nodes, over resolves_to edges to nbi, reads `{out nodes edge
// +resolves_to dest +nbi}`.
std::string stepText(const HopStep& s) {
  std::string out = s.Dir == Direction::Out ? "{out " : "{in ";
  out += s.EndsOn == StepTerminus::Nodes ? "nodes" : "edges";
  out += " edge " + typeSel(s.EdgeInclude, s.EdgeType);
  if (!s.EdgeConds.empty()) out += " " + condsText(s.EdgeConds);
  out += " dest " + typeSel(s.DestInclude, s.DestType);
  // Or is printed even without destination conditions, for the same reason as in filterText; And
  // with none is the silent default.
  if (!s.DestConds.empty() || s.DestBoolOp == BoolOp::Or) {
    out += " " + boolText(s.DestBoolOp) + " " + condsText(s.DestConds);
  }
  return out + "}";
}

std::string edgeText(const MutationEdge& e) {
  std::string out = e.Dir == Direction::Out ? "{out " : "{in ";
  out += e.EdgeType;
  if (!e.EdgeProps.empty()) out += " " + condsText(e.EdgeProps);
  out += " -> " + e.TargetType;
  // The first target condition and the extra ones are joined into one list, first one leading, so
  // the text does not show which field held which.
  if (e.TargetCond) {
    std::vector<PropCondition> all{*e.TargetCond};
    all.insert(all.end(), e.TargetExtraConds.begin(), e.TargetExtraConds.end());
    out += " " + condsText(all);
  }
  return out + "}";
}

}  // namespace

// Accepts null, so a missing child prints as `<nil>` instead of crashing the walk. Each case casts
// with As to the type that belongs to the kind just tested.
std::string ExprText(const Expr* e) {
  if (e == nullptr) return "<nil>";
  switch (e->kind()) {
    case ExprKind::NodeFilter: return filterText(*e->As<NodeFilterExpr>());
    case ExprKind::From: {
      auto* f = e->As<FromExpr>();
      std::string out = "(from " + filterText(f->Seed);
      // A walk with no depth given prints nothing here. MinHops 2 without a maximum gives `depth
      // 2..0 unbounded`, while an explicit maximum of 0 still prints `depth 0..0`.
      if (f->HasMaxHops || f->MinHops != 0 || f->MaxHops != 0) {
        out += fmt::format(" depth {}..{}", f->MinHops, f->MaxHops);
        if (!f->HasMaxHops) out += " unbounded";
      }
      return out + ")";
    }
    case ExprKind::Hop: {
      auto* h = e->As<HopExpr>();
      std::string out = "(hop " + filterText(h->Seed);
      for (const auto& s : h->Steps) out += " " + stepText(s);
      return out + ")";
    }
    case ExprKind::Path: {
      auto* p = e->As<PathExpr>();
      return fmt::format("(path {} {} depth {})", filterText(p->From), filterText(p->To), p->MaxDepth);
    }
    // Each block gets its own parentheses, so the text shows how operators were grouped by
    // precedence and associativity.
    case ExprKind::Block: {
      auto* b = e->As<BlockExpr>();
      return fmt::format("({} {} {})", boolText(b->Op), ExprText(b->Left.get()), ExprText(b->Right.get()));
    }
    // Parentheses written in the query keep their own node, which tells them apart from grouping
    // the parser chose itself.
    case ExprKind::Paren: return "(paren " + ExprText(e->As<ParenExpr>()->Inner.get()) + ")";
    case ExprKind::UnaryNot: return "(not " + ExprText(e->As<UnaryNotExpr>()->Inner.get()) + ")";
    case ExprKind::Count: return "(count " + ExprText(e->As<CountExpr>()->Inner.get()) + ")";
    case ExprKind::Delete: return "(delete " + filterText(e->As<DeleteExpr>()->Filter) + ")";
    case ExprKind::Limited: {
      auto* l = e->As<LimitedExpr>();
      std::string out = "(limited " + ExprText(l->Inner.get());
      // Tests whether a limit is set, not its value, so a limit of 0 is printed too.
      if (l->Limit) out += fmt::format(" limit {}", *l->Limit);
      if (l->Offset) out += fmt::format(" offset {}", *l->Offset);
      return out + ")";
    }
    case ExprKind::Mutation: {
      auto* m = e->As<MutationExpr>();
      // Props are printed even when empty, as `[]`, unlike the edge properties in edgeText.
      std::string out = "(mutation " + m->NodeType + " " + condsText(m->Props);
      for (const auto& edge : m->Edges) out += " " + edgeText(edge);
      return out + ")";
    }
  }
  return "<unknown>";
}

std::string DocText(const Doc& doc) {
  std::string out;
  // The newline goes before every line but the first, so the text has no trailing one. This
  // matches how the conformance test joins its expected lines.
  auto line = [&](const std::string& s) {
    if (!out.empty()) out.push_back('\n');
    out += s;
  };
  if (doc.Kind != Kind::Query) line(std::string("kind ") + kindText(doc.Kind));
  if (!doc.Name.empty()) line("name " + doc.Name);
  for (const auto& let : doc.Lets) line("let " + let.Name + " = " + ExprText(let.Expr.get()));
  // Written unconditionally, so a document without an expression still shows `expr <nil>`.
  line("expr " + ExprText(doc.Expr.get()));
  if (doc.AggregateCount) line(fmt::format("aggregate {}", *doc.AggregateCount));
  // The direction is spelled out for ascending keys too, and one line per key keeps their order of
  // precedence visible.
  for (const auto& k : doc.OrderBy) line("order " + joinPath(k.Path) + (k.Desc ? " desc" : " asc"));
  for (const auto& f : doc.Projection) line("select " + f);
  if (doc.Limit) line(fmt::format("limit {}", *doc.Limit));
  if (doc.Offset) line(fmt::format("offset {}", *doc.Offset));
  if (!doc.AutomationAction.empty()) line("action " + doc.AutomationAction);
  for (const auto& a : doc.AutomationArgs) line("arg " + QuoteText(a));
  return out;
}

}  // namespace nq::nqql::testing
