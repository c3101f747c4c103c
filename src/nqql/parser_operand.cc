// Operands: node filters and seeds with their inline joins, temporal clauses,
// depth bounds, hop chains with edge selectors and destination filters, and
// the conditions, property paths, operators and values they share.
#include <fmt/format.h>

#include "nqql/parse.h"
#include "nqql/parser.h"
#include "nqql/quote.h"

namespace nq::nqql {

namespace {

// Only a one-segment path counts, so a nested property such as `stats.degree` is an ordinary path
// and cannot take an edge scope.
bool isDegreeName(const std::vector<std::string>& path) {
  return path.size() == 1 && (path[0] == "degree" || path[0] == "in_degree" || path[0] == "out_degree");
}

bool isSingleArrow(TokenKind k) { return k == TokenKind::Gt || k == TokenKind::Lt; }

std::string tooManyConditions(const char* what) {
  return fmt::format("{} joins more than {} conditions \u2014 split the query", what, kMaxFilterConditions);
}

}  // namespace

// Reads a type, an optional `:label`, then either a temporal clause or one `.property` comparison,
// never both. A bare type is valid and returns no conditions; callers that need one, such as
// parseMutationBody, check for themselves.
Result<parsedNodeFilter> Parser::parseNodeFilter() {
  const Token& t = cur();
  if (t.Kind != TokenKind::Ident) {
    return failHere(fmt::format("expected node type name (e.g. cluster, hbi), got {}", QuoteText(t.Value)));
  }
  if (IsKeyword(t.Value)) {
    return failHere(fmt::format("expected node type name, got reserved keyword {}", QuoteText(t.Value)));
  }
  parsedNodeFilter f;
  f.typeName = std::string(t.Value);
  advance();

  if (atKind(TokenKind::Colon)) {
    advance();
    if (!atKind(TokenKind::Ident)) {
      return failHere(fmt::format("expected semantic label after {}:, got {}", QuoteText(f.typeName),
                                  QuoteText(cur().Value)));
    }
    // The label becomes an ordinary condition on `semantic_label`, placed first. Op and Kind are
    // not set here, so it relies on PropCondition's defaults.
    PropCondition label;
    label.Path = {"semantic_label"};
    label.Value = std::string(cur().Value);
    f.conds.push_back(std::move(label));
    advance();
  }

  if (atWord("after") || atWord("before") || atWord("between")) {
    if (Error e = parseTemporalClause("last_observed", f.conds)) return e;
    return f;
  }
  if (atKind(TokenKind::Dot)) {
    advance();
    auto path = parsePropPath();
    if (!path) return path.error();
    PropCondition c;
    c.Path = std::move(*path);
    // `cluster.in_degree[uses] >= 5` gives the path {"in_degree"}, the scope "uses", the operator
    // Gte and the value "5". After any other property the bracket is not consumed, and parseCompOp
    // reports it as a missing operator.
    if (isDegreeName(c.Path) && atKind(TokenKind::LBracket)) {
      advance();
      if (!atNonKeywordIdent()) {
        return failHere(
            fmt::format("expected edge type name inside `[...]` scope, got {}", QuoteText(cur().Value)));
      }
      c.Scope = std::string(cur().Value);
      advance();
      if (Error e = expect(TokenKind::RBracket)) return e;
    }
    auto op = parseCompOp();
    if (!op) return op.error();
    c.Op = *op;
    if (Error e = parseValue(c)) return e;
    f.conds.push_back(std::move(c));
  }
  return f;
}

// Folds filters of one type joined by `and`/`or` into a single flat condition list, as in
// `cluster.a=1 and cluster.b=2`, which becomes one seed with two conditions. The type is repeated
// in the text but stored once.
Result<NodeFilterExpr> Parser::parseSeedExpr() {
  auto first = parseNodeFilter();
  if (!first) return first.error();
  NodeFilterExpr seed;
  seed.TypeName = std::move(first->typeName);
  seed.Conditions = std::move(first->conds);
  while (atWord("and") || atWord("or")) {
    // A join followed by `!` or `(` belongs to the enclosing block expression. Looking ahead
    // before advancing leaves the word in place for the caller to read.
    TokenKind after = peek().Kind;
    if (after == TokenKind::Bang || after == TokenKind::LParen) break;
    // Saved before the cursor moves on, so that the errors below point at the joining word rather
    // than past the filter that follows it.
    size_t joinOffset = cur().Offset;
    if (cur().Value == "or") seed.BoolOp = BoolOp::Or;
    advance();
    auto next = parseNodeFilter();
    if (!next) return next.error();
    if (next->typeName != seed.TypeName) {
      return fail(joinOffset,
                  fmt::format("cannot mix node types {} and {} in inline and/or \u2014 use block-level for "
                              "multi-type queries (Phase 5)",
                              QuoteText(seed.TypeName), QuoteText(next->typeName)));
    }
    for (auto& c : next->conds) seed.Conditions.push_back(std::move(c));
    // Counted after the append because one filter can add several conditions at a time; the limit
    // itself is still allowed.
    if (seed.Conditions.size() > kMaxFilterConditions) return fail(joinOffset, tooManyConditions("a node filter"));
  }
  return seed;
}

// `after` X, `before` X or `between` X `and` Y, on the given column.
Error Parser::parseTemporalClause(const char* column, std::vector<PropCondition>& out) {
  std::string_view word = cur().Value;
  advance();
  PropCondition first;
  // The column comes from the caller: node filters pass `last_observed`, edge selectors
  // `created_at`. Temporal marks the condition as coming from a time clause, since the path alone
  // looks like a plain property.
  first.Path = {column};
  first.Temporal = true;
  if (Error e = parseValue(first)) return e;
  // `after X` includes X itself, while `before X` excludes it, so the two split a timeline at X
  // with no overlap and no gap.
  if (word == "after") {
    first.Op = CompOp::Gte;
    out.push_back(std::move(first));
    return Error();
  }
  if (word == "before") {
    // Lt is set directly because parseCompOp has no case for it: a lone `<` is an arrow in this
    // grammar.
    first.Op = CompOp::Lt;
    out.push_back(std::move(first));
    return Error();
  }
  if (!atWord("and")) {
    return failHere(fmt::format("expected `and` in `between X and Y`, got {}", QuoteText(cur().Value)));
  }
  advance();
  PropCondition second;
  second.Path = {column};
  second.Temporal = true;
  second.Op = CompOp::Lte;
  if (Error e = parseValue(second)) return e;
  // Both ends of `between` are inclusive. Nothing is appended until both values have parsed, so a
  // failure leaves `out` as it was.
  first.Op = CompOp::Gte;
  out.push_back(std::move(first));
  out.push_back(std::move(second));
  return Error();
}

// Sets the hop bounds from what follows `depth`. `between 1 and 3` sets MinHops 1 and MaxHops 3,
// `= 3` sets both to 3, and `<= 3` or a bare `3` sets only MaxHops and leaves MinHops alone.
// HasMaxHops records that a bound was written, so a maximum of 0 differs from none.
Error Parser::parseDepthBound(FromExpr& f) {
  if (atWord("between")) {
    advance();
    auto lo = wholeNumber(cur());
    if (!lo) return failHere(fmt::format("expected integer in `depth between`, got {}", QuoteText(cur().Value)));
    advance();
    if (!atWord("and")) {
      return failHere(fmt::format("expected `and` in `depth between A and B`, got {}", QuoteText(cur().Value)));
    }
    advance();
    auto hi = wholeNumber(cur());
    if (!hi) return failHere(fmt::format("expected integer in `depth between`, got {}", QuoteText(cur().Value)));
    advance();
    f.MinHops = *lo;
    f.MaxHops = *hi;
    f.HasMaxHops = true;
    return Error();
  }
  if (auto n = wholeNumber(cur())) {
    advance();
    f.MaxHops = *n;
    f.HasMaxHops = true;
    return Error();
  }
  if (atKind(TokenKind::Eq) || atKind(TokenKind::Lte)) {
    bool exact = atKind(TokenKind::Eq);
    advance();
    auto n = wholeNumber(cur());
    if (!n) return failHere(fmt::format("expected integer after depth operator, got {}", QuoteText(cur().Value)));
    advance();
    f.MaxHops = *n;
    f.HasMaxHops = true;
    if (exact) f.MinHops = *n;
    return Error();
  }
  return failHere(fmt::format(
      "expected depth bound after `depth` (got {}) \u2014 try `depth <= 3` or `depth between 1 and 3`",
      QuoteText(cur().Value)));
}

// Takes ownership of the seed and appends steps for as long as an arrow follows. With no arrow it
// still returns a HopExpr, with an empty step list.
Result<ExprPtr> Parser::parseHopChain(NodeFilterExpr seed) {
  auto hop = std::make_unique<HopExpr>();
  hop->Seed = std::move(seed);
  while (atArrow()) {
    // The next step needs nodes to start from, so a step that ends on edges can only be the last.
    // The check runs before parseHopStep so that the error points at the extra arrow.
    if (!hop->Steps.empty() && hop->Steps.back().EndsOn == StepTerminus::Edges) {
      return failHere(
          "a single-arrow step lands on edges; close the previous step with a second arrow before adding "
          "another hop");
    }
    auto step = parseHopStep();
    if (!step) return step.error();
    hop->Steps.push_back(std::move(*step));
  }
  return ExprPtr(std::move(hop));
}

// Reads one step in one of three forms: `>> dest` crosses any edge to nodes, `> +uses[conds] >
// dest` selects edges and goes on to nodes, and a lone `>` or an unclosed selector stops on the
// edges. `<` and `<<` do the same inward.
Result<HopStep> Parser::parseHopStep() {
  const TokenKind arrow = cur().Kind;
  const std::string_view arrowText = cur().Value;
  advance();
  HopStep s;
  s.Dir = (arrow == TokenKind::Gt || arrow == TokenKind::GtGt) ? Direction::Out : Direction::In;
  if (!isSingleArrow(arrow)) {
    s.EndsOn = StepTerminus::Nodes;
    if (Error e = parseDestination(s)) return e;
    return s;
  }
  if (atKind(TokenKind::Plus) || atKind(TokenKind::Minus)) {
    // `-` keeps the selector but inverts it: `> -uses >` follows edges of types other than `uses`.
    s.EdgeInclude = atKind(TokenKind::Plus);
    advance();
    auto type = takeTypeName("edge type name");
    if (!type) return type.error();
    s.EdgeType = std::move(*type);
    if (Error e = parseBracketConds(s.EdgeConds)) return e;
    s.DestInclude = true;
    // The selector is closed only by a repeat of its opening arrow. A different arrow is an error
    // rather than the start of a new step, and with no arrow the step ends on the edges.
    if (cur().Kind == arrow) {
      advance();
      s.EndsOn = StepTerminus::Nodes;
      if (Error e = parseDestination(s)) return e;
    } else if (atArrow()) {
      return failHere(fmt::format("expected {} to close edge selector, got {}", QuoteText(arrowText),
                                  QuoteText(cur().Value)));
    } else {
      s.EndsOn = StepTerminus::Edges;
    }
    return s;
  }
  // Catches `> hbi` here, where the message can suggest `>> hbi`; otherwise the step would end on
  // edges and the name would be left over for the caller to trip on.
  if (atNonKeywordIdent()) {
    return failHere(fmt::format(
        "bare `{0}` lands on edges \u2014 a destination type {1} is only valid after `{0}{0}` (double arrow)",
        arrowText, QuoteText(cur().Value)));
  }
  s.EndsOn = StepTerminus::Edges;
  s.EdgeInclude = true;
  s.DestInclude = false;
  return s;
}

// After a double arrow or a closing arrow: a filter, a bare type, or nothing.
Error Parser::parseDestination(HopStep& s) {
  if (atKind(TokenKind::Plus) || atKind(TokenKind::Minus)) return parseDestFilter(s);
  if (atNonKeywordIdent()) {
    s.DestType = std::string(cur().Value);
    advance();
  }
  return Error();
}

// Reads a signed type and its conditions. Unlike in a seed, the type is not repeated after a join;
// each further condition starts with its dot, as in `>> +hbi.a=1 and .b=2`.
Error Parser::parseDestFilter(HopStep& s) {
  s.DestInclude = atKind(TokenKind::Plus);
  advance();
  auto type = takeTypeName("destination node type name");
  if (!type) return type.error();
  s.DestType = std::move(*type);
  while (atKind(TokenKind::Dot)) {
    // Tested before reading another condition. Each pass adds exactly one, so equality is enough
    // to stop at the limit.
    if (s.DestConds.size() == kMaxFilterConditions) return failHere(tooManyConditions("a destination"));
    advance();
    auto c = parseComparison();
    if (!c) return c.error();
    s.DestConds.push_back(std::move(*c));
    if (!(atWord("and") || atWord("or"))) break;
    // As in parseSeedExpr, a join before `!` or `(` is left unread for the block level.
    TokenKind after = peek().Kind;
    if (after == TokenKind::Bang || after == TokenKind::LParen) break;
    if (cur().Value == "or") s.DestBoolOp = BoolOp::Or;
    advance();
  }
  return Error();
}

Error Parser::parseBracketConds(std::vector<PropCondition>& out) {
  if (!atKind(TokenKind::LBracket)) return Error();
  advance();
  if (Error e = parsePropCondList(out)) return e;
  return expect(TokenKind::RBracket);
}

Error Parser::parsePropCondList(std::vector<PropCondition>& out) {
  while (true) {
    // `>=` rather than `==`, because a `between` clause appends two conditions in one pass and can
    // step over the exact limit.
    if (out.size() >= kMaxFilterConditions) return failHere(tooManyConditions("an edge selector"));
    // The temporal words are tested first, since parsePropPath takes any identifier and would read
    // `after` as a property name.
    if (atWord("before") || atWord("after") || atWord("between")) {
      if (Error e = parseTemporalClause("created_at", out)) return e;
    } else {
      auto c = parseComparison();
      if (!c) return c.error();
      out.push_back(std::move(*c));
    }
    // Commas are the only separator here, and a trailing one is an error because another condition
    // must follow it. The closing bracket is left to parseBracketConds.
    if (!atKind(TokenKind::Comma)) return Error();
    advance();
  }
}

// The plain form shared by mutation lines, destination filters and edge selectors. It has no
// degree scope: `degree[uses]` is understood only by parseNodeFilter.
Result<PropCondition> Parser::parseComparison() {
  auto path = parsePropPath();
  if (!path) return path.error();
  PropCondition c;
  c.Path = std::move(*path);
  auto op = parseCompOp();
  if (!op) return op.error();
  c.Op = *op;
  if (Error e = parseValue(c)) return e;
  return c;
}

// Splits on dots, so `meta.geo.country` gives three segments. Keywords are not refused, which lets
// a property share a name with one; the result has at least one segment.
Result<std::vector<std::string>> Parser::parsePropPath() {
  if (!atKind(TokenKind::Ident)) {
    return failHere(fmt::format("expected property name, got {}", QuoteText(cur().Value)));
  }
  std::vector<std::string> path;
  path.emplace_back(cur().Value);
  advance();
  while (atKind(TokenKind::Dot)) {
    advance();
    if (!atKind(TokenKind::Ident)) {
      return failHere(fmt::format("expected property segment after '.', got {}", QuoteText(cur().Value)));
    }
    path.emplace_back(cur().Value);
    advance();
  }
  return path;
}

Result<CompOp> Parser::parseCompOp() {
  CompOp op;
  switch (cur().Kind) {
    case TokenKind::Eq: op = CompOp::Eq; break;
    case TokenKind::Neq: op = CompOp::Neq; break;
    case TokenKind::Gte: op = CompOp::Gte; break;
    case TokenKind::Lte: op = CompOp::Lte; break;
    case TokenKind::Contains: op = CompOp::Contains; break;
    case TokenKind::NotContains: op = CompOp::NotContains; break;
    default:
      return failHere(
          fmt::format("expected comparison operator (=, !=, >=, <=, ~=, !~=), got {}", QuoteText(cur().Value)));
  }
  advance();
  return op;
}

// Stores the value as text and records in Kind how it was written, so `10` and `"10"` have the
// same Value but differ in Kind. Op and Path are left untouched, which lets parseTemporalClause
// set its operator afterwards.
Error Parser::parseValue(PropCondition& c) {
  const Token& t = cur();
  switch (t.Kind) {
    case TokenKind::String:
    // An unquoted word is taken as a string, keywords included.
    case TokenKind::Ident:
      c.Value = std::string(t.Value);
      c.Kind = ValueKind::String;
      advance();
      return Error();
    case TokenKind::Number:
      c.Value = std::string(t.Value);
      c.Kind = ValueKind::Number;
      advance();
      return Error();
    case TokenKind::Dollar:
      advance();
      if (!atKind(TokenKind::Ident)) {
        return failHere(fmt::format("expected parameter name after $, got {}", QuoteText(cur().Value)));
      }
      // Only the name is kept, without the `$`; Kind Param marks that Value still has to be
      // replaced by the bound parameter.
      c.Value = std::string(cur().Value);
      c.Kind = ValueKind::Param;
      advance();
      return Error();
    default:
      return failHere(fmt::format("expected a value (e.g. \"APT28\" or 10 or $name), got {}", QuoteText(t.Value)));
  }
}

}  // namespace nq::nqql
