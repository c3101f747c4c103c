// The query lexer: one left-to-right pass that turns a query text into tokens.
// It never fails: a byte that starts no token becomes an illegal token, and an
// unterminated string ends at the end of the text (the lexer notes where it
// began, and the parser refuses it). Every token records the byte offset of
// its first byte, which is what syntax errors report.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::nqql {

// The numbers are part of the error texts ("expected token(15), ...").
enum class TokenKind : int {
  End = 0,
  Illegal = 1,
  Ident = 2,
  String = 3,
  Number = 4,
  Dot = 5,
  Colon = 6,
  Comma = 7,
  Plus = 8,
  Minus = 9,
  LBrace = 10,
  RBrace = 11,
  LBracket = 12,
  RBracket = 13,
  LParen = 14,
  RParen = 15,
  Semicolon = 16,
  Bang = 17,
  Dollar = 18,
  Eq = 19,
  Neq = 20,
  Gte = 21,
  Lte = 22,
  Contains = 23,
  NotContains = 24,
  Gt = 25,
  GtGt = 26,
  Lt = 27,
  LtLt = 28,
};

// One lexeme. `Value` views the query text (identifiers, numbers, operators),
// the lexer's own storage (decoded strings with escapes, illegal bytes above
// 127), or is empty (end of input); it lives as long as the Lexer and its text.
struct Token {
  TokenKind Kind = TokenKind::End;
  std::string_view Value;
  size_t Offset = 0;
};

// The name of a kind in messages: five kinds have words, the rest "token(N)".
std::string tokenKindName(TokenKind k);

// Whether `word` is one of the 22 reserved lower-case words.
bool IsKeyword(std::string_view word);

class Lexer {
 public:
  // `text` must outlive the Lexer and every token view taken from it.
  explicit Lexer(std::string_view text) : text_(text) {}
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  // Reads the whole text; the list always ends with exactly one end token.
  void tokenize();

  std::string_view Text() const { return text_; }
  const std::vector<Token>& Tokens() const { return tokens_; }
  // The offset of the opening quote of a string that the text ends inside,
  // if any (there can be one only: it runs to the end).
  std::optional<size_t> UnterminatedString() const { return unterminated_; }

  // The token at index `i`; past the list, the end token at the text's length.
  const Token& At(size_t i) const { return i < tokens_.size() ? tokens_[i] : end_; }

  // The parser's cursor.
  size_t pos = 0;

 private:
  void lexString();
  void lexNumber();
  void push(TokenKind k, size_t start, size_t len);

  std::string_view text_;
  size_t read_ = 0;
  std::vector<Token> tokens_;
  std::deque<std::string> decoded_;  // string texts that differ from their source
  std::optional<size_t> unterminated_;
  Token end_{TokenKind::End, {}, 0};
};

}  // namespace nq::nqql
