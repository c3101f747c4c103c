// Documents and statements: let statements, the statement forms, block
// expressions with their atoms, segments with their limits, and the
// document-level clauses (order by, select, limit, offset, automation).
#include "nqql/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "nqql/parse.h"
#include "nqql/quote.h"

namespace nq::nqql {

// Turns the token list into a Doc by recursive descent. The methods share the cursor `lx_.pos`:
// one that succeeds leaves it on the first token it did not take, where its caller goes on. Block
// methods hand up a Sub, a subtree with its height, which is checked against the nesting limit as
// subtrees are joined. Optional clauses succeed without moving when their keyword is absent, so
// they can be called in a row. Names are copied out of the tokens, because the Lexer ends with
// this call.
Result<Doc> Parse(std::string_view text) {
  Lexer lx(text);
  lx.tokenize();
  Parser p(lx);
  return p.parse();
}

// The whole token must be a number that fits an int64. 12 gives 12, while 1.5 stops the conversion
// before its end and 9223372036854775808 overflows, so both give nothing. Callers test the result
// before they advance past the token.
std::optional<int64_t> wholeNumber(const Token& t) {
  if (t.Kind != TokenKind::Number) return std::nullopt;
  int64_t v = 0;
  const char* b = t.Value.data();
  const char* e = b + t.Value.size();
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e) return std::nullopt;
  return v;
}

// A quoted string never matches, because its kind is String. The comparison minds case, so `LET`
// does not start a let statement.
bool Parser::atWord(std::string_view w) const {
  const Token& t = cur();
  return t.Kind == TokenKind::Ident && t.Value == w;
}

bool Parser::atArrow() const {
  TokenKind k = cur().Kind;
  return k == TokenKind::Gt || k == TokenKind::GtGt || k == TokenKind::Lt || k == TokenKind::LtLt;
}

// Keeps reserved words out of names: a keyword after `query` is not taken as the query's name.
bool Parser::atNonKeywordIdent() const {
  return cur().Kind == TokenKind::Ident && !IsKeyword(cur().Value);
}

Error Parser::fail(size_t offset, std::string msg) {
  return Error(std::make_shared<ParseError>(std::move(msg), offset));
}

// Takes the token only on a match; otherwise the cursor stays on the token that the message
// quotes.
Error Parser::expect(TokenKind k) {
  if (cur().Kind == k) {
    advance();
    return Error();
  }
  return failHere(fmt::format("expected {}, got {}", tokenKindName(k), QuoteText(cur().Value)));
}

// A height of 256 passes and 257 is refused. The caller supplies the offset, since the operator or
// bracket that caused the height has usually been passed already.
Error Parser::checkHeight(int height, size_t offset) const {
  if (height <= kMaxNestingDepth) return Error();
  return fail(offset, fmt::format("expression nests deeper than {} levels", kMaxNestingDepth));
}

Error Parser::requireEnd(const char* what) const {
  if (atKind(TokenKind::End)) return Error();
  return failHere(fmt::format("unexpected token {} after {}", QuoteText(cur().Value), what));
}

Result<std::string> Parser::takeTypeName(const char* what) {
  if (!atNonKeywordIdent()) return failHere(fmt::format("expected {}, got {}", what, QuoteText(cur().Value)));
  std::string name(cur().Value);
  advance();
  return name;
}

Result<Doc> Parser::parse() {
  // A string that runs to the end of the text lost its closing quote: what
  // it swallowed would otherwise be read as the value.
  if (auto at = lx_.UnterminatedString()) return fail(*at, "unterminated string literal");
  Doc doc;
  // The `;` after a binding is optional, as the next `let` or the statement's first word shows
  // where it ended.
  while (atWord("let")) {
    if (Error e = parseLetStmt(doc)) return e;
    if (atKind(TokenKind::Semicolon)) advance();
  }

  Sub head;
  // `count`, `path`, `delete` and `auto` return from their own branches, so the segment loop and
  // the clauses at the end of this method do not apply to them.
  if (atWord("count")) {
    advance();
    auto inner = parseExpr();
    if (!inner) return inner.error();
    auto c = std::make_unique<CountExpr>();
    c->Inner = std::move(*inner);
    doc.Kind = Kind::Count;
    doc.Expr = std::move(c);
    if (Error e = requireEnd("count expression")) return e;
    return doc;
  }
  if (atWord("path")) {
    advance();
    if (!atWord("from")) {
      return failHere(fmt::format("expected `from` after `path`, got {}", QuoteText(cur().Value)));
    }
    advance();
    auto from = parseSeedExpr();
    if (!from) return from.error();
    if (!atWord("to")) {
      return failHere(fmt::format("expected `to` after seed, got {}", QuoteText(cur().Value)));
    }
    advance();
    auto to = parseSeedExpr();
    if (!to) return to.error();
    auto p = std::make_unique<PathExpr>();
    p->From = std::move(*from);
    p->To = std::move(*to);
    if (atWord("depth")) {
      advance();
      if (!atKind(TokenKind::Lte)) {
        return failHere(fmt::format("expected `<=` after `depth`, got {}", QuoteText(cur().Value)));
      }
      advance();
      auto n = wholeNumber(cur());
      if (!n) {
        return failHere(fmt::format("expected integer after `depth <=`, got {}", QuoteText(cur().Value)));
      }
      advance();
      p->MaxDepth = *n;
    }
    doc.Kind = Kind::Path;
    doc.Expr = std::move(p);
    if (Error e = requireEnd("path expression")) return e;
    return doc;
  }
  if (atWord("delete")) {
    advance();
    doc.Kind = Kind::Delete;
    auto seed = parseSeedExpr();
    if (!seed) return seed.error();
    auto d = std::make_unique<DeleteExpr>();
    d->Filter = std::move(*seed);
    doc.Expr = std::move(d);
    if (Error e = requireEnd("delete expression")) return e;
    return doc;
  }
  if (atWord("auto")) {
    advance();
    if (Error e = parseAutomation(doc)) return e;
    return doc;
  }
  if (atWord("query") || atWord("mutation")) {
    bool mutation = atWord("mutation");
    advance();
    if (mutation) doc.Kind = Kind::Mutation;
    if (atNonKeywordIdent()) {
      doc.Name = std::string(cur().Value);
      advance();
    }
    if (Error e = expect(TokenKind::LBrace)) return e;
    if (mutation) {
      auto body = parseMutationBody();
      if (!body) return body.error();
      head.e = std::move(*body);
    } else {
      auto block = parseBlockExpr();
      if (!block) return block.error();
      head = std::move(*block);
    }
    if (Error e = expect(TokenKind::RBrace)) return e;
  } else {
    auto block = parseBlockExpr();
    if (!block) return block.error();
    head = std::move(*block);
  }

  // Segments: `;` joins them as a union; a trailing `;` is allowed.
  Sub expr = wrapWithSegmentLimit(std::move(head));
  // A limit read so far belongs to the first segment alone; the loop below wraps the later ones in
  // the same way.
  if (Error e = checkHeight(expr.height, cur().Offset)) return e;
  while (atKind(TokenKind::Semicolon)) {
    size_t semi = cur().Offset;
    advance();
    // Without this, a trailing `;` would demand another segment and fail at the end of the text.
    if (atKind(TokenKind::End)) break;
    auto next = parseBlockExpr();
    if (!next) return next.error();
    Sub right = wrapWithSegmentLimit(std::move(*next));
    // Segments join to the left: a; b; c becomes ((a or b) or c), and with segments of height 1
    // the tree grows to 2 and then 3.
    auto b = std::make_unique<BlockExpr>();
    b->Left = std::move(expr.e);
    b->Op = BoolOp::Or;
    b->Right = std::move(right.e);
    expr.height = std::max(expr.height, right.height) + 1;
    expr.e = std::move(b);
    if (Error e = checkHeight(expr.height, semi)) return e;
  }
  doc.Expr = std::move(expr.e);

  // `order by` and `select` may stand before or after the limits, hence the second round below. A
  // limit directly behind a segment was already taken by wrapWithSegmentLimit, so parseLimitOffset
  // gets those behind one of these clauses and those the segment could not take.
  if (Error e = parseOrderBy(doc)) return e;
  if (Error e = parseSelect(doc)) return e;
  if (Error e = parseLimitOffset(doc)) return e;
  if (Error e = parseOrderBy(doc)) return e;
  if (Error e = parseSelect(doc)) return e;
  if (!atKind(TokenKind::End)) {
    return failHere(fmt::format("unexpected token {}", QuoteText(cur().Value)));
  }
  return doc;
}

Error Parser::parseLetStmt(Doc& doc) {
  advance();  // let
  if (!atNonKeywordIdent()) {
    return failHere(fmt::format("expected binding name after `let`, got {}", QuoteText(cur().Value)));
  }
  std::string name(cur().Value);
  advance();
  if (!atKind(TokenKind::Eq)) {
    return failHere(fmt::format("expected `=` after `let {}`, got {}", name, QuoteText(cur().Value)));
  }
  advance();
  auto e = parseExpr();
  if (!e) return e.error();
  doc.Lets.push_back(LetStmt{std::move(name), std::move(*e)});
  return Error();
}

// After `auto`: `.` action { `.` argument } `{` block `}` and the tail clauses.
Error Parser::parseAutomation(Doc& doc) {
  if (Error e = expect(TokenKind::Dot)) return e;
  if (!atKind(TokenKind::Ident)) {
    return failHere(fmt::format("expected an action name after `auto.`, got {}", QuoteText(cur().Value)));
  }
  doc.AutomationAction = std::string(cur().Value);
  advance();
  const std::string& action = doc.AutomationAction;
  while (true) {
    if (atKind(TokenKind::Dot)) {
      advance();
      // Only the kind is tested, so a reserved word can be an argument without quotes.
      const Token& t = cur();
      if (t.Kind != TokenKind::Ident && t.Kind != TokenKind::String) {
        return failHere(fmt::format(
            "expected an argument after `.`, got {} \u2014 quote it if it contains `-` or is a UUID, "
            "e.g. `auto.{}.\"my-slug\"`",
            QuoteText(t.Value), action));
      }
      if (t.Kind == TokenKind::String && t.Value.empty()) {
        return failHere("automation argument cannot be empty");
      }
      doc.AutomationArgs.emplace_back(t.Value);
      advance();
    } else if (atKind(TokenKind::Minus)) {
      // An unquoted slug ends at its dash: `auto.run.my-slug` gives the argument my and then a
      // minus. Catching it here lets the message show how to quote the argument, where the check
      // for `{` below would only name the dash.
      std::string last = doc.AutomationArgs.empty() ? std::string() : doc.AutomationArgs.back();
      return failHere(fmt::format(
          "automation argument {} is cut short at `-` \u2014 quote it, e.g. `auto.{}.\"{}-\u2026\"`",
          QuoteText(last), action, last));
    } else {
      break;
    }
  }
  if (Error e = expect(TokenKind::LBrace)) return e;
  auto block = parseBlockExpr();
  if (!block) return block.error();
  if (Error e = expect(TokenKind::RBrace)) return e;
  doc.Expr = std::move(block->e);
  doc.Kind = Kind::Automation;
  // One round in a fixed order, unlike in parse(): here `select` cannot come before `order by`,
  // and limits stand last.
  if (Error e = parseOrderBy(doc)) return e;
  if (Error e = parseSelect(doc)) return e;
  if (Error e = parseLimitOffset(doc)) return e;
  return requireEnd("automation statement");
}

Error Parser::parseOrderBy(Doc& doc) {
  if (!atWord("order")) return Error();
  advance();
  if (!atWord("by")) {
    return failHere(fmt::format("expected `by` after `order`, got {}", QuoteText(cur().Value)));
  }
  advance();
  while (true) {
    auto path = parsePropPath();
    if (!path) return path.error();
    OrderKey key{std::move(*path), false};
    if (atWord("asc")) {
      advance();
    } else if (atWord("desc")) {
      advance();
      key.Desc = true;
    }
    doc.OrderBy.push_back(std::move(key));
    if (!atKind(TokenKind::Comma)) break;
    advance();
  }
  return Error();
}

Error Parser::parseSelect(Doc& doc) {
  if (!atWord("select")) return Error();
  advance();
  while (true) {
    // Reserved words are accepted as field names, quoted strings are not.
    if (!atKind(TokenKind::Ident)) {
      return failHere(fmt::format("expected field name after `select`, got {}", QuoteText(cur().Value)));
    }
    doc.Projection.emplace_back(cur().Value);
    advance();
    if (!atKind(TokenKind::Comma)) break;
    advance();
  }
  return Error();
}

Error Parser::parseLimitOffset(Doc& doc) {
  while (atWord("limit") || atWord("offset")) {
    const Token& kw = cur();
    std::string_view word = kw.Value;
    size_t kwOffset = kw.Offset;
    advance();
    // A missing number is reported at the keyword, which is why its offset was saved; a number
    // that cannot be read is reported at itself. When a clause is repeated, the last value wins.
    if (!atKind(TokenKind::Number)) return fail(kwOffset, fmt::format("{} requires a number", word));
    auto n = wholeNumber(cur());
    if (!n) return failHere(fmt::format("invalid {} value {}", word, QuoteText(cur().Value)));
    advance();
    (word == "limit" ? doc.Limit : doc.Offset) = *n;
  }
  return Error();
}

// A `limit`/`offset` whose number it cannot take is left in place for the
// document-level reader, which reports it.
Sub Parser::wrapWithSegmentLimit(Sub s) {
  std::optional<int64_t> limit, offset;
  while (atWord("limit") || atWord("offset")) {
    // Saved so that the cursor can return to the keyword when no usable number follows.
    size_t at = lx_.pos;
    bool isLimit = cur().Value == "limit";
    advance();
    auto n = wholeNumber(cur());
    if (!n) {
      lx_.pos = at;
      break;
    }
    advance();
    (isLimit ? limit : offset) = *n;
  }
  // Without limits the subtree passes through at its old height. Otherwise one node holds both
  // values, so `limit 5 offset 2` adds a single level, which the caller checks.
  if (!limit && !offset) return s;
  auto l = std::make_unique<LimitedExpr>();
  l->Inner = std::move(s.e);
  l->Limit = limit;
  l->Offset = offset;
  return Sub{std::move(l), s.height + 1};
}

// `and` and `or` have equal rank and join to the left, so a or b and c means (a or b) and c. The
// loop spares the parser's stack, yet the tree deepens with each operator: 256 plain operands
// reach height 256, and one more is refused at its operator.
Result<Sub> Parser::parseBlockExpr() {
  auto left = parseAtomExpr();
  if (!left) return left.error();
  Sub acc = std::move(*left);
  while (atWord("and") || atWord("or")) {
    size_t opOffset = cur().Offset;
    BoolOp op = cur().Value == "and" ? BoolOp::And : BoolOp::Or;
    advance();
    auto right = parseAtomExpr();
    if (!right) return right.error();
    auto b = std::make_unique<BlockExpr>();
    b->Left = std::move(acc.e);
    b->Op = op;
    b->Right = std::move(right->e);
    acc.height = std::max(acc.height, right->height) + 1;
    acc.e = std::move(b);
    if (Error e = checkHeight(acc.height, opOffset)) return e;
  }
  return acc;
}

// `!` takes just the next atom, so !a and b means (!a) and b, while `(` takes a whole block up to
// its `)`.
Result<Sub> Parser::parseAtomExpr() {
  bool bang = atKind(TokenKind::Bang);
  if (!bang && !atKind(TokenKind::LParen)) {
    auto e = parseExpr();
    if (!e) return e.error();
    return Sub{std::move(*e), 1};
  }
  size_t at = cur().Offset;
  // depth_ counts the `(` and `!` still open. It is tested before the recursion to bound the
  // stack, since the height is known only on the way back. Passing 257 makes checkHeight return
  // its error.
  if (depth_ >= kMaxNestingDepth) return checkHeight(kMaxNestingDepth + 1, at);
  advance();
  ++depth_;
  Result<Sub> inner = bang ? parseAtomExpr() : parseBlockExpr();
  // Comes before the error test so that the count is restored on failure too.
  --depth_;
  if (!inner) return inner.error();
  if (!bang) {
    if (Error e = expect(TokenKind::RParen)) return e;
  }
  Sub out;
  if (bang) {
    auto n = std::make_unique<UnaryNotExpr>();
    n->Inner = std::move(inner->e);
    out.e = std::move(n);
  } else {
    auto p = std::make_unique<ParenExpr>();
    p->Inner = std::move(inner->e);
    out.e = std::move(p);
  }
  out.height = inner->height + 1;
  // Needed besides depth_, because chains add height as well: 256 plain operands inside one pair
  // of parentheses open a single level but reach height 257.
  if (Error e = checkHeight(out.height, at)) return e;
  return out;
}

// One operand: a seed, a `from` expansion, or a hop chain.
Result<ExprPtr> Parser::parseExpr() {
  // `from` without an arrow gives a FromExpr. With an arrow it gives the same hop chain as the
  // bare seed would, and the FromExpr begun here is dropped.
  if (atWord("from")) {
    advance();
    auto seed = parseSeedExpr();
    if (!seed) return seed.error();
    bool bounded = false;
    auto f = std::make_unique<FromExpr>();
    if (atWord("depth")) {
      advance();
      bounded = true;
      if (Error e = parseDepthBound(*f)) return e;
    }
    if (atArrow()) {
      if (bounded) {
        return failHere(fmt::format(
            "`depth` bounds a recursive `from` traversal and cannot be combined with an explicit `{}` hop "
            "\u2014 drop `depth` to follow the explicit edge, or drop the arrow to recursively expand from "
            "the seed",
            cur().Value));
      }
      return parseHopChain(std::move(*seed));
    }
    f->Seed = std::move(*seed);
    return ExprPtr(std::move(f));
  }
  auto seed = parseSeedExpr();
  if (!seed) return seed.error();
  if (atArrow()) return parseHopChain(std::move(*seed));
  return ExprPtr(std::make_unique<NodeFilterExpr>(std::move(*seed)));
}

}  // namespace nq::nqql
