/*
 * Turns a filter text into a tree that can be tested against a graph node. Tokenize cuts the text
 * into tokens closed by a kEnd token, Parser consumes them by recursive descent, and the result is
 * a tree of Comparison leaves joined by Chain nodes. Match walks that tree and reads the node
 * through AnyValue, which decides which values a field stands for. ExtractField uses the same
 * AnyValue, so what it lists is what a comparison sees. Errors come back as values through
 * Invalid, from the lexer and the parser alike.
 */
#include "watchlist/expr.h"

#include "core/strings.h"
#include "core/utf8.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

namespace nq::watchlist {
namespace {

// The memory one pattern may take compiled; more is refused as invalid.
constexpr int64_t kPatternBudget = 2 << 20;
// Parentheses nested deeper are refused: the parser, the evaluation and the
// tree's release each recurse once per level.
constexpr int kMaxDepth = 64;

enum class Field { kKind, kValue, kTlp, kTags, kSource, kTypeName, kSemanticLabel };

// Indexed by the values of Field: FieldOf casts an index to a Field and Describe casts back, so
// both lists must keep the same order and length. The names are lower case because Tokenize lowers
// identifiers.
constexpr std::array<std::string_view, 7> kFieldNames = {"kind", "value", "tlp", "tags", "source", "type_name",
                                                         "semantic_label"};

Error Invalid(std::string msg) { return NewError(ErrorKind::kInvalidInput, std::move(msg)); }

// One code point of UTF-8 at `at`; a byte that starts no valid sequence is
// U+FFFD of length one.
char32_t Decode(std::string_view s, size_t at, size_t* len) {
  char32_t r = 0;
  *len = utf8::Decode(s, at, r);
  // A length of zero means no valid sequence. Answering one instead keeps the callers' loops
  // moving past a bad byte.
  if (*len != 0) return r;
  *len = 1;
  return 0xFFFD;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// A character in single quotes with backslash escapes.
std::string QuoteChar(char32_t r) {
  switch (r) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (r < 0x20 || r == 0x7F) return fmt::format("'\\x{:02x}'", static_cast<unsigned>(r));
  if ((r >= 0x80 && r < 0xA0) || r == 0xAD || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      r == 0xFEFF) {
    return r > 0xFFFF ? fmt::format("'\\U{:08x}'", static_cast<unsigned>(r))
                      : fmt::format("'\\u{:04x}'", static_cast<unsigned>(r));
  }
  std::string out = "'";
  utf8::Append(out, r);
  return out + "'";
}

// ASCII only. The underscore counts as a letter so that type_name is one word; digits may follow a
// letter but not start a word.
bool IsLetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_'; }
bool IsWordChar(char32_t r) { return IsLetter(r) || (r >= '0' && r <= '9'); }

// The comparison is exact. Parsed names arrive in lower case, but ExtractField passes its caller's
// spelling, so "TLP" finds nothing there.
std::optional<Field> FieldOf(std::string_view name) {
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// The pointer leads into the node's own JSON. A property that is not a string, such as an array
// under "tags", counts as absent.
const std::string* StringProperty(const NodeFields& n, const char* key) {
  if (!n.properties || !n.properties->is_object()) return nullptr;
  auto it = n.properties->find(key);
  if (it == n.properties->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Calls `f` with each value of the field until it answers true; whether one did.
template <class F>
bool AnyValue(const NodeFields& n, Field field, F f) {
  switch (field) {
    case Field::kKind: {
      // A node may have both properties, so kind can offer two values. Empty ones are skipped,
      // which means kind = "" matches no node.
      for (const char* key : {"indicator_type", "hash_type"}) {
        const std::string* v = StringProperty(n, key);
        if (v && !v->empty() && f(std::string_view(*v))) return true;
      }
      return false;
    }
    case Field::kValue:
    case Field::kTags:
    case Field::kSource: {
      const char* key = field == Field::kValue ? "value" : field == Field::kTags ? "tags" : "source";
      const std::string* v = StringProperty(n, key);
      // A missing property is offered as an empty text, so tags = "" matches a node without tags,
      // unlike kind.
      return f(v ? std::string_view(*v) : std::string_view());
    }
    case Field::kTlp: return f(n.tlp);
    case Field::kTypeName: return f(n.type_name);
    case Field::kSemanticLabel: return f(n.semantic_label);
  }
  return false;
}

// A leaf of the tree. re_ is set for MATCHES alone and decides the test; without it op_ tells
// equality from substring search.
class Comparison final : public Clause {
 public:
  Comparison(Field field, std::string op, std::string value, std::unique_ptr<RE2> re)
      : field_(field), op_(std::move(op)), value_(std::move(value)), re_(std::move(re)) {}

  bool Match(const NodeFields& n) const override {
    // PartialMatch looks anywhere in the value: /apt\d+/ accepts "xapt28y". Anchors must be
    // written in the pattern.
    if (re_) return AnyValue(n, field_, [&](std::string_view v) { return RE2::PartialMatch(v, *re_); });
    if (op_ == "=") return AnyValue(n, field_, [&](std::string_view v) { return v == value_; });
    // An empty literal is found at offset 0, so CONTAINS "" holds for any value offered.
    return AnyValue(n, field_, [&](std::string_view v) { return v.find(value_) != std::string_view::npos; });
  }
  std::string Describe() const override {
    const std::string name(kFieldNames[static_cast<size_t>(field_)]);
    // The pattern still has its backslashes, so a slash written as \/ is shown as \/ and the text
    // can be parsed again.
    if (re_) return name + " MATCHES /" + re_->pattern() + "/";
    return name + " " + op_ + " " + Quote(value_);
  }
  size_t Bytes() const override {
    // An estimate: 64 bytes for each unit of the compiled program. A 7-byte pattern with a program
    // size of 20 counts 7 + 1280 bytes on top of the object.
    return sizeof(*this) + value_.size() + (re_ ? re_->pattern().size() + 64 * static_cast<size_t>(re_->ProgramSize()) : 0);
  }

 private:
  const Field field_;
  const std::string op_;
  const std::string value_;
  const std::unique_ptr<RE2> re_;
};

// An AND or OR over its children, told apart by all_. The parser builds one only for two or more
// members.
class Chain final : public Clause {
 public:
  Chain(bool all, std::vector<Expression> children) : all_(all), children_(std::move(children)) {}
  bool Match(const NodeFields& n) const override {
    for (const auto& c : children_) {
      // One test stops both kinds early: under AND the first false child gives false, under OR the
      // first true child gives true. If no child decides, the answer is all_.
      if (c->Match(n) != all_) return !all_;
    }
    return all_;
  }
  std::string Describe() const override {
    std::string out = "(";
    for (size_t i = 0; i < children_.size(); ++i) {
      if (i) out += all_ ? " AND " : " OR ";
      out += children_[i]->Describe();
    }
    return out + ")";
  }
  size_t Bytes() const override {
    size_t n = sizeof(*this);
    for (const auto& c : children_) n += c->Bytes();
    return n;
  }

 private:
  const bool all_;  // AND; otherwise OR
  const std::vector<Expression> children_;
};

// Reads the tokens once from left to right. The vector must end with kEnd, since Peek indexes it
// without a bounds check.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<Expression> ParseAll() {
    auto e = OrChain();
    if (!e.ok()) return e;
    // OrChain stops at the first token it cannot use. In kind = "a" ) that is the parenthesis,
    // reported at index 3.
    if (Peek().kind != TokenKind::kEnd) return Invalid(fmt::format("unexpected trailing input at position {}", pos_));
    return e;
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  const Token& Next() {
    const Token& t = tokens_[pos_];
    // The last token is handed out again and again rather than passed, so pos_ stays in range
    // however often a failing rule calls Next.
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }

  // Two grammar levels in one method: OR collects AND chains, AND collects terms. So a OR b AND c
  // becomes an OR of a and (b AND c). The loop keeps long chains flat, leaving parentheses as the
  // only source of depth.
  Result<Expression> Chained(bool all) {
    const TokenKind joiner = all ? TokenKind::kAnd : TokenKind::kOr;
    auto first = all ? Term() : Chained(true);
    if (!first.ok()) return first;
    std::vector<Expression> members{*first};
    while (Peek().kind == joiner) {
      Next();
      auto more = all ? Term() : Chained(true);
      if (!more.ok()) return more;
      members.push_back(*more);
    }
    // A lone member is returned bare, so redundant parentheses leave no trace in the tree or in
    // Describe.
    if (members.size() == 1) return members.front();
    return Expression(std::make_shared<Chain>(all, std::move(members)));
  }
  Result<Expression> OrChain() { return Chained(false); }

  Result<Expression> Term() {
    if (Peek().kind == TokenKind::kOpen) {
      // Tested before the parenthesis is consumed: with 64 open, the 65th is refused and pos_
      // still points at it.
      if (depth_ == kMaxDepth) {
        return Invalid(fmt::format("parentheses nested deeper than {} at position {}", kMaxDepth, pos_));
      }
      Next();
      ++depth_;
      auto inner = OrChain();
      // Lowered before any return, so groups side by side, as in (a) AND (b), each count from the
      // same level.
      --depth_;
      if (!inner.ok()) return inner;
      if (Peek().kind != TokenKind::kClose) {
        return Invalid(fmt::format("missing closing parenthesis at position {}", pos_));
      }
      Next();
      return inner;
    }
    return ParseComparison();
  }

  Result<Expression> ParseComparison() {
    if (Peek().kind != TokenKind::kIdent) {
      // The position counts from one here: a text starting with AND is reported at position 1.
      return Invalid(fmt::format("expected field name, got {} at position {}", Quote(Peek().text), pos_ + 1));
    }
    const std::string name = Next().text;
    auto field = FieldOf(name);
    if (!field) {
      return Invalid(fmt::format("unknown field {} (expected one of: kind, value, tlp, tags, source, type_name, "
                                 "semantic_label)",
                                 Quote(name)));
    }
    const Token& op = Next();
    switch (op.kind) {
      case TokenKind::kEquals:
      case TokenKind::kContains: {
        // The canonical spelling goes into messages and Describe, whatever case the keyword was
        // typed in.
        const std::string shown = op.kind == TokenKind::kEquals ? "=" : "CONTAINS";
        const Token& lit = Next();
        if (lit.kind != TokenKind::kString) {
          return Invalid(fmt::format("{} requires a \"quoted\" string literal (got {})", shown, Quote(lit.text)));
        }
        return Expression(std::make_shared<Comparison>(*field, shown, lit.text, nullptr));
      }
      case TokenKind::kMatches: {
        const Token& lit = Next();
        if (lit.kind != TokenKind::kRegex) {
          return Invalid(fmt::format("MATCHES requires a /regex/ literal (got {})", Quote(lit.text)));
        }
        RE2::Options o;
        // The failure is returned in the error text, so RE2 need not log it as well.
        o.set_log_errors(false);
        o.set_max_mem(kPatternBudget);
        auto re = std::make_unique<RE2>(lit.text, o);
        // RE2 reports a bad or too large pattern through ok(), not by throwing, so this must come
        // before the object is used.
        if (!re->ok()) return Invalid(fmt::format("invalid regex {}: {}", Quote(lit.text), re->error()));
        return Expression(std::make_shared<Comparison>(*field, "MATCHES", "", std::move(re)));
      }
      default:
        return Invalid(fmt::format("expected =, CONTAINS, or MATCHES after field {} (got {})", Quote(name),
                                   Quote(op.text)));
    }
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

const std::vector<std::string>& FieldNames() {
  static const std::vector<std::string> names(kFieldNames.begin(), kFieldNames.end());
  return names;
}

Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  // Both move together but at different speeds: an "é" advances at by 2 and pos by 1. Messages use
  // pos.
  size_t at = 0, pos = 0;  // byte offset, code-point index
  size_t len = 0;
  while (at < s.size()) {
    const char32_t r = Decode(s, at, &len);
    if (IsSpace(r)) {
      at += len;
      ++pos;
      continue;
    }
    // The opening character is also the closing one, so a slash inside a string and a quote inside
    // a regex are plain text.
    if (r == '"' || r == '/') {
      const bool regex = r == '/';
      const size_t start = pos;
      at += len;
      ++pos;
      std::string text;
      bool closed = false;
      while (at < s.size()) {
        const char32_t c = Decode(s, at, &len);
        const size_t from = at;
        at += len;
        ++pos;
        if (c == r) {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last character leaves the literal open, which ends in the
          // unterminated error.
          if (at >= s.size()) break;
          const char32_t e = Decode(s, at, &len);
          // A string drops the backslash and takes the next character as it is, so \n gives n. A
          // regex keeps it, so \d reaches RE2 whole.
          if (regex) text += '\\';
          utf8::Append(text, e);
          at += len;
          ++pos;
          continue;
        }
        text.append(s.substr(from, len));
      }
      if (!closed) {
        return Invalid(fmt::format("unterminated {} literal at position {}", regex ? "regex" : "string", start));
      }
      out.push_back({regex ? TokenKind::kRegex : TokenKind::kString, std::move(text)});
      continue;
    }
    if (r == '(' || r == ')' || r == '=') {
      out.push_back({r == '(' ? TokenKind::kOpen : r == ')' ? TokenKind::kClose : TokenKind::kEquals,
                     std::string(1, static_cast<char>(r))});
      at += len;
      ++pos;
      continue;
    }
    if (IsLetter(r)) {
      const size_t from = at;
      // The byte test keeps one byte equal to one code point, so at and pos can step together. A
      // non-ASCII character ends the word.
      while (at < s.size() && static_cast<unsigned char>(s[at]) < 0x80 && IsWordChar(static_cast<char32_t>(s[at]))) {
        ++at;
        ++pos;
      }
      const std::string_view word = s.substr(from, at - from);
      const std::string up = strings::Upper(word);
      if (up == "AND") {
        out.push_back({TokenKind::kAnd, std::string(word)});
      } else if (up == "OR") {
        out.push_back({TokenKind::kOr, std::string(word)});
      } else if (up == "CONTAINS") {
        out.push_back({TokenKind::kContains, std::string(word)});
      } else if (up == "MATCHES") {
        out.push_back({TokenKind::kMatches, std::string(word)});
      } else {
        // Lowered for FieldOf; keywords above keep their spelling because their text serves only
        // for messages.
        out.push_back({TokenKind::kIdent, strings::Lower(word)});
      }
      continue;
    }
    return Invalid(fmt::format("unexpected character {} at position {}", QuoteChar(r), pos));
  }
  // Present even for an empty text, so the parser has a token to look at.
  out.push_back({TokenKind::kEnd, ""});
  return out;
}

Result<Expression> Parse(std::string_view text) {
  auto tokens = Tokenize(text);
  if (!tokens.ok()) return tokens.error();
  return Parser(std::move(*tokens)).ParseAll();
}

Error ValidateExpr(std::string_view text) {
  size_t at = 0, len = 0;
  bool blank = true;
  while (at < text.size()) {
    // Uses the lexer's own idea of a space, so a text is blank here exactly when Tokenize would
    // yield nothing but kEnd.
    if (!IsSpace(Decode(text, at, &len))) {
      blank = false;
      break;
    }
    at += len;
  }
  if (blank) return Invalid("expression must not be empty");
  auto e = Parse(text);
  return e.ok() ? Error() : e.error();
}

std::vector<std::string> ExtractField(const NodeFields& node, std::string_view field) {
  std::vector<std::string> out;
  auto f = FieldOf(field);
  if (!f) return out;
  AnyValue(node, *f, [&](std::string_view v) {
    out.emplace_back(v);
    // Answering false keeps AnyValue going, so both values of kind are collected. A missing tags
    // property yields one empty string.
    return false;
  });
  return out;
}

}  // namespace nq::watchlist
