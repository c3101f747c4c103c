// The parser's working state and operations, shared by the statement, operand
// and mutation-body files. Internal to the library: callers use Parse().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "nqql/doc.h"
#include "nqql/lexer.h"

namespace nq::nqql {

// A built subtree and its height, so nesting is bounded by the tree actually
// built (left-nested and/or chains included), not just by recursion.
struct Sub {
  ExprPtr e;
  int height = 1;
};

// One node filter before it joins a seed: the type and its zero to three
// conditions (label, then a property condition or a temporal clause).
struct parsedNodeFilter {
  std::string typeName;
  std::vector<PropCondition> conds;
};

class Parser {
 public:
  explicit Parser(Lexer& lx) : lx_(lx) {}

  Result<Doc> parse();

 private:
  // Cursor.
  const Token& cur() const { return lx_.At(lx_.pos); }
  const Token& peek() const { return lx_.At(lx_.pos + 1); }
  void advance() { ++lx_.pos; }
  bool atWord(std::string_view w) const;
  bool atKind(TokenKind k) const { return cur().Kind == k; }
  bool atArrow() const;
  bool atNonKeywordIdent() const;

  static Error fail(size_t offset, std::string msg);
  Error failHere(std::string msg) const { return fail(cur().Offset, std::move(msg)); }
  Error expect(TokenKind k);
  Error checkHeight(int height, size_t offset) const;
  // The end of the text, else "unexpected token %q after <what>".
  Error requireEnd(const char* what) const;
  // A non-keyword identifier, taken; else "expected <what>, got %q".
  Result<std::string> takeTypeName(const char* what);
  // An optional `[` condition-list `]`.
  Error parseBracketConds(std::vector<PropCondition>& out);

  // Statements and clauses.
  Error parseLetStmt(Doc& doc);
  Error parseAutomation(Doc& doc);
  Error parseOrderBy(Doc& doc);
  Error parseSelect(Doc& doc);
  Error parseLimitOffset(Doc& doc);
  Sub wrapWithSegmentLimit(Sub s);
  Result<Sub> parseBlockExpr();
  Result<Sub> parseAtomExpr();
  Result<ExprPtr> parseExpr();

  // Operands.
  Result<parsedNodeFilter> parseNodeFilter();
  Result<NodeFilterExpr> parseSeedExpr();
  Error parseTemporalClause(const char* column, std::vector<PropCondition>& out);
  Error parseDepthBound(FromExpr& f);
  Result<ExprPtr> parseHopChain(NodeFilterExpr seed);
  Result<HopStep> parseHopStep();
  Error parseDestination(HopStep& step);
  Error parseDestFilter(HopStep& step);
  Error parsePropCondList(std::vector<PropCondition>& out);
  Result<std::vector<std::string>> parsePropPath();
  Result<CompOp> parseCompOp();
  Error parseValue(PropCondition& c);
  Result<PropCondition> parseComparison();  // property path, operator, value

  // Mutation bodies.
  Result<ExprPtr> parseMutationBody();
  Error parseLabelLine(MutationExpr& m);
  Error parseEdgeLine(MutationExpr& m);

  Lexer& lx_;
  int depth_ = 0;  // recursion through `!` and `(`
};

// A number token that reads as a whole number within int64 (digits only).
std::optional<int64_t> wholeNumber(const Token& t);

}  // namespace nq::nqql
