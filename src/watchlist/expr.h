// The filter language of consortium watch lists: a small grammar of its own
// (it shares nothing with nqql) of comparisons joined by AND and OR, with
// parentheses; AND binds tighter than OR. A comparison names one of seven
// fields of a graph node and tests it with = (equal), CONTAINS (substring)
// or MATCHES (an unanchored RE2 pattern written between slashes):
//
//   kind = "sha256" AND (value CONTAINS "evil" OR tags MATCHES /apt\d+/)
//
// Field names and keywords are case-insensitive; literals and node values
// are compared as they are. Every failure is an invalid-input error whose
// text names what is wrong and where (a position in code points for the
// lexer, a token index for the parser). Patterns compile once, when the
// expression is parsed, under a memory budget; one over it is refused, as
// are parentheses nested more than 64 deep.
// A parsed expression is immutable and may be used by any number of threads.
#pragma once

#include "core/error.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::watchlist {

enum class TokenKind { kEnd, kIdent, kEquals, kAnd, kOr, kContains, kMatches, kString, kRegex, kOpen, kClose };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;
  bool operator==(const Token&) const = default;
};

// What the language reads of a node. The views must outlive the call.
struct NodeFields {
  std::string_view tlp;
  std::string_view type_name;
  std::string_view semantic_label;
  const nlohmann::json* properties = nullptr;  // an object, or null
};

// A node of the expression tree.
class Clause {
 public:
  virtual ~Clause() = default;
  virtual bool Match(const NodeFields& node) const = 0;
  // The tree as text: comparisons as written, (a AND b), (a OR b).
  virtual std::string Describe() const = 0;
  // About what the clause holds in memory, for the cache's bound.
  virtual size_t Bytes() const = 0;
};

using Expression = std::shared_ptr<const Clause>;

// The field names, in the order the unknown-field message lists them.
const std::vector<std::string>& FieldNames();

Result<std::vector<Token>> Tokenize(std::string_view text);
Result<Expression> Parse(std::string_view text);

// No error when `text` is a valid expression; "expression must not be empty"
// when it is blank; else the parse failure.
Error ValidateExpr(std::string_view text);

// The values a field yields for a node (an unknown field yields none).
std::vector<std::string> ExtractField(const NodeFields& node, std::string_view field);

}  // namespace nq::watchlist
