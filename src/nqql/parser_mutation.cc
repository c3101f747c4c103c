// Mutation bodies: a first node filter with at least one condition, then
// property lines, label lines and edge lines, each starting with the same
// node type, up to the closing brace or the end of the text.
#include <fmt/format.h>

#include "nqql/parser.h"
#include "nqql/quote.h"

namespace nq::nqql {

Result<ExprPtr> Parser::parseMutationBody() {
  // The first line goes through the same parser as a query's node filter, so it may carry a
  // `:label`, a temporal clause or a scoped degree. The later lines accept none of these.
  auto first = parseNodeFilter();
  if (!first) return first.error();
  // A bare type fails here even when an edge line follows: `cluster > +uses > hbi` stops at the
  // first arrow because no condition has been read yet.
  if (first->conds.empty()) {
    return failHere(fmt::format("mutation body requires at least one property line (e.g. {}.name=\"value\")",
                                first->typeName));
  }
  auto m = std::make_unique<MutationExpr>();
  m->NodeType = std::move(first->typeName);
  m->Props = std::move(first->conds);

  // Nothing separates the lines; one ends where its value or target filter ends, and the next type
  // name starts another. Each pass consumes at least that name, so the loop always moves forward.
  // The closing brace is left for the caller to take.
  while (!atKind(TokenKind::RBrace) && !atKind(TokenKind::End)) {
    if (!atKind(TokenKind::Ident)) {
      return failHere(fmt::format("expected node type name in mutation body, got {}", QuoteText(cur().Value)));
    }
    if (IsKeyword(cur().Value) || cur().Value != m->NodeType) {
      return failHere(fmt::format(
          "mutation body mixes node types {} and {} \u2014 all property lines must share the same type",
          QuoteText(m->NodeType), QuoteText(cur().Value)));
    }
    advance();
    if (atKind(TokenKind::Dot)) {
      advance();
      // The sign must be tested before parseComparison, whose path has to begin with an identifier
      // and would reject `+` or `-`.
      if (atKind(TokenKind::Plus) || atKind(TokenKind::Minus)) {
        if (Error e = parseLabelLine(*m)) return e;
      } else {
        auto c = parseComparison();
        if (!c) return c.error();
        m->Props.push_back(std::move(*c));
      }
    } else if (atKind(TokenKind::Gt) || atKind(TokenKind::Lt)) {
      if (Error e = parseEdgeLine(*m)) return e;
    } else {
      return failHere(fmt::format("expected '.' or traversal arrow after node type {}, got {}",
                                  QuoteText(m->NodeType), QuoteText(cur().Value)));
    }
  }
  return ExprPtr(std::move(m));
}

// At the sign: `+label.key op value` sets a label, `-label.key` removes one.
Error Parser::parseLabelLine(MutationExpr& m) {
  const bool add = atKind(TokenKind::Plus);
  const char* sign = add ? "+" : "-";
  advance();
  if (!atWord("label")) {
    return failHere(fmt::format("expected 'label' after {} in mutation, got {}", sign, QuoteText(cur().Value)));
  }
  advance();
  if (!atKind(TokenKind::Dot)) {
    return failHere(fmt::format("expected '.key' after {0}label (e.g. {0}label.sector=\"value\")", sign));
  }
  advance();
  if (!atKind(TokenKind::Ident)) return failHere("expected label key name");
  PropCondition c;
  // The sign stays in the first path segment, which is how a label change is told apart from a
  // property in the shared Props list: `cluster.+label.sector="energy"` gives the path {"+label",
  // "sector"} with the value "energy".
  c.Path = {std::string(sign) + "label", std::string(cur().Value)};
  advance();
  // A removal ends at its key, so Op and Value keep their defaults and only the "-label" segment
  // carries the meaning.
  if (add) {
    auto op = parseCompOp();
    if (!op) return op.error();
    c.Op = *op;
    if (Error e = parseValue(c)) return e;
  }
  m.Props.push_back(std::move(c));
  return Error();
}

// At the arrow: `> +type [conds] > target` or the same with `<`.
Error Parser::parseEdgeLine(MutationExpr& m) {
  const TokenKind arrow = cur().Kind;
  const std::string_view arrowText = cur().Value;
  advance();
  if (!atKind(TokenKind::Plus)) {
    return failHere(fmt::format("expected + before edge type in mutation, got {}", QuoteText(cur().Value)));
  }
  advance();
  auto type = takeTypeName("edge type name");
  if (!type) return type.error();
  MutationEdge edge;
  edge.Dir = arrow == TokenKind::Gt ? Direction::Out : Direction::In;
  edge.EdgeType = std::move(*type);
  if (Error e = parseBracketConds(edge.EdgeProps)) return e;
  // The closing arrow must be the same kind as the opening one, since Dir was fixed from the
  // first: `> +uses <` is refused.
  if (cur().Kind != arrow) {
    return failHere(fmt::format("expected {} to close edge selector, got {}", QuoteText(arrowText),
                                QuoteText(cur().Value)));
  }
  advance();
  auto target = parseNodeFilter();
  if (!target) return target.error();
  edge.TargetType = std::move(target->typeName);
  auto& conds = target->conds;
  // A target filter yields up to three conditions. For `hbi:c2 between X and Y` the label goes to
  // TargetCond and the two bounds to TargetExtraConds, in that order; a bare `hbi` leaves both as
  // they were.
  if (!conds.empty()) {
    edge.TargetCond = std::move(conds.front());
    for (size_t i = 1; i < conds.size(); ++i) edge.TargetExtraConds.push_back(std::move(conds[i]));
  }
  m.Edges.push_back(std::move(edge));
  return Error();
}

}  // namespace nq::nqql
