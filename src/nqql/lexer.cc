/*
 * Splits the query text into tokens in one pass and closes the list with an End token. The main
 * loop skips blanks and comments, then picks a branch by the first byte; each branch must move
 * read_ past what it took, or the loop would not end. Token texts are views into the source, into
 * decoded_ for strings with escapes, or into a static table for high bytes, so the source and the
 * lexer's strings must outlive the tokens. Bad input doesn't stop the scan: it becomes Illegal
 * tokens or is noted in unterminated_.
 */
#include "nqql/lexer.h"

#include <fmt/format.h>

#include <array>

namespace nq::nqql {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentPart(char c) { return isIdentStart(c) || isDigit(c); }

// An illegal byte above 127 reads as the character with that code point:
// its two-byte UTF-8 form, kept once for the whole process.
const std::array<std::array<char, 2>, 128>& highBytes() {
  static const auto table = [] {
    std::array<std::array<char, 2>, 128> t{};
    for (unsigned b = 0x80; b <= 0xff; ++b) {
      // For 0xE9 the top two bits give 0xC3 and the low six give 0xA9.
      t[b - 0x80] = {static_cast<char>(0xc0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3f))};
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string tokenKindName(TokenKind k) {
  switch (k) {
    case TokenKind::End: return "end of input";
    case TokenKind::Ident: return "identifier";
    case TokenKind::Dot: return "'.'";
    case TokenKind::LBrace: return "'{'";
    case TokenKind::RBrace: return "'}'";
    default: return fmt::format("token({})", static_cast<int>(k));
  }
}

// Switching on the length first leaves at most six comparisons. The match is case-sensitive, and
// tokenize emits keywords as plain Ident tokens.
bool IsKeyword(std::string_view w) {
  switch (w.size()) {
    case 2: return w == "by" || w == "or" || w == "to";
    case 3: return w == "and" || w == "asc" || w == "let";
    case 4: return w == "from" || w == "path" || w == "auto" || w == "desc";
    case 5:
      return w == "limit" || w == "order" || w == "query" || w == "after" || w == "count" ||
             w == "depth";
    case 6: return w == "offset" || w == "select" || w == "before" || w == "delete";
    case 7: return w == "between";
    case 8: return w == "mutation";
    default: return false;
  }
}

void Lexer::push(TokenKind k, size_t start, size_t len) {
  tokens_.push_back(Token{k, text_.substr(start, len), start});
  read_ = start + len;
}

void Lexer::tokenize() {
  // Clearing decoded_ ends the texts that tokens of an earlier run may still view.
  tokens_.clear();
  decoded_.clear();
  unterminated_.reset();
  read_ = 0;
  const size_t n = text_.size();
  // A guess of one token per three bytes; a wrong guess only costs memory or a reallocation.
  tokens_.reserve(n / 3 + 2);
  while (true) {
    while (read_ < n) {
      char c = text_[read_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++read_;
      } else if (c == '#') {
        // Stops on the newline itself, which the blank branch then skips.
        size_t nl = text_.find('\n', read_);
        read_ = nl == std::string_view::npos ? n : nl;
      } else {
        break;
      }
    }
    if (read_ >= n) break;
    const size_t s = read_;
    const char c = text_[s];
    // The '\0' at the end of the text makes the two-character tests fail without reading past it.
    const char next = s + 1 < n ? text_[s + 1] : '\0';
    if (c == '"') {
      lexString();
    } else if (isDigit(c)) {
      lexNumber();
    } else if (isIdentStart(c)) {
      size_t e = s + 1;
      while (e < n && isIdentPart(text_[e])) ++e;
      push(TokenKind::Ident, s, e - s);
    } else {
      switch (c) {
        case '!':
          // Longest operator first. "!~" without "=" falls through to Bang, and the "~" is then
          // scanned on its own.
          if (next == '~' && s + 2 < n && text_[s + 2] == '=') {
            push(TokenKind::NotContains, s, 3);
          } else if (next == '=') {
            push(TokenKind::Neq, s, 2);
          } else {
            push(TokenKind::Bang, s, 1);
          }
          break;
        case '<':
          if (next == '<') push(TokenKind::LtLt, s, 2);
          else if (next == '=') push(TokenKind::Lte, s, 2);
          else push(TokenKind::Lt, s, 1);
          break;
        case '>':
          if (next == '>') push(TokenKind::GtGt, s, 2);
          else if (next == '=') push(TokenKind::Gte, s, 2);
          else push(TokenKind::Gt, s, 1);
          break;
        case '~':
          if (next == '=') push(TokenKind::Contains, s, 2);
          else push(TokenKind::Illegal, s, 1);
          break;
        case '.': push(TokenKind::Dot, s, 1); break;
        case ':': push(TokenKind::Colon, s, 1); break;
        case ',': push(TokenKind::Comma, s, 1); break;
        case '+': push(TokenKind::Plus, s, 1); break;
        case '-': push(TokenKind::Minus, s, 1); break;
        case '{': push(TokenKind::LBrace, s, 1); break;
        case '}': push(TokenKind::RBrace, s, 1); break;
        case '[': push(TokenKind::LBracket, s, 1); break;
        case ']': push(TokenKind::RBracket, s, 1); break;
        case '(': push(TokenKind::LParen, s, 1); break;
        case ')': push(TokenKind::RParen, s, 1); break;
        case ';': push(TokenKind::Semicolon, s, 1); break;
        case '$': push(TokenKind::Dollar, s, 1); break;
        case '=': push(TokenKind::Eq, s, 1); break;
        default: {
          auto b = static_cast<unsigned char>(c);
          if (b < 0x80) {
            push(TokenKind::Illegal, s, 1);
          } else {
            const auto& two = highBytes()[b - 0x80];
            // Bypasses push because the text is two bytes while the source advances by one; a
            // two-byte UTF-8 character outside a string thus gives two Illegal tokens.
            tokens_.push_back(Token{TokenKind::Illegal, std::string_view(two.data(), 2), s});
            read_ = s + 1;
          }
        }
      }
    }
  }
  tokens_.push_back(Token{TokenKind::End, {}, n});
  end_.Offset = n;
}

// At the opening quote. A backslash takes the next byte literally; a trailing
// backslash stays; no closing quote means the string runs to the end.
void Lexer::lexString() {
  const size_t start = read_;
  const size_t n = text_.size();
  size_t i = start + 1;
  // The common case without escapes is a view of the source.
  size_t j = i;
  while (j < n && text_[j] != '"' && text_[j] != '\\') ++j;
  // The text leaves out the quotes, but the offset points at the opening one.
  if (j >= n || text_[j] == '"') {
    tokens_.push_back(Token{TokenKind::String, text_.substr(i, j - i), start});
    read_ = j < n ? j + 1 : n;
    if (j >= n) unterminated_ = start;
    return;
  }
  // Later tokens must not move this string, since the token views it. Only the backslash is
  // dropped: \" gives a quote and \n gives the letter n.
  std::string& out = decoded_.emplace_back(text_.substr(i, j - i));
  i = j;
  while (i < n && text_[i] != '"') {
    if (text_[i] == '\\') {
      if (i + 1 < n) {
        out.push_back(text_[i + 1]);
        i += 2;
      } else {
        out.push_back('\\');
        i += 1;
      }
    } else {
      out.push_back(text_[i]);
      ++i;
    }
  }
  tokens_.push_back(Token{TokenKind::String, out, start});
  read_ = i < n ? i + 1 : n;
  if (i >= n) unterminated_ = start;
}

// Digits, then a fraction only when a digit follows the dot.
void Lexer::lexNumber() {
  const size_t s = read_;
  const size_t n = text_.size();
  size_t e = s;
  while (e < n && isDigit(text_[e])) ++e;
  // "1.5" is one number, "1." is a number and a Dot, and "1.2.3" is 1.2, Dot, 3. A sign is a
  // separate token.
  if (e + 1 < n && text_[e] == '.' && isDigit(text_[e + 1])) {
    e += 1;
    while (e < n && isDigit(text_[e])) ++e;
  }
  push(TokenKind::Number, s, e - s);
}

}  // namespace nq::nqql
