/*
 * Runs the lexer over a table of inputs and compares whole token lists by kind number, text and
 * byte offset. The helper lex calls tokenize before it reads Tokens, then copies the tokens into
 * plain values that gtest can compare and print. The other two tests check the printed kind names,
 * the keyword lookup and a read beyond the last token.
 */
#include "nqql/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nq::nqql {
namespace {

// Holds its own copy of the text, so a list of these outlives the Lexer local to lex().
struct Tok {
  int kind;
  std::string value;
  size_t offset;
  bool operator==(const Tok&) const = default;
};

// gtest uses this when a comparison fails; PrintToString quotes and escapes the text, so control
// bytes stay readable.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << t.kind << " " << ::testing::PrintToString(t.value) << " @" << t.offset << "}";
}

std::vector<Tok> lex(std::string_view text) {
  Lexer lx(text);
  lx.tokenize();
  std::vector<Tok> out;
  for (const Token& t : lx.Tokens()) out.push_back({static_cast<int>(t.Kind), std::string(t.Value), t.Offset});
  return out;
}

// Kinds whose text varies get a name here, while punctuation stands in the table as its bare
// number. Renumbering TokenKind therefore means changing these and the table.
constexpr int End = 0, Illegal = 1, Ident = 2, Str = 3, Num = 4;

struct LexCase {
  std::string text;
  std::vector<Tok> want;
};

TEST(NqqlLexer, TokensTextsAndOffsets) {
  // An offset points at the first raw byte, the opening quote for a string. A backslash is dropped
  // and the next character kept, so \n in a string gives n, while a lone backslash at the end
  // stays. An unclosed string runs to the end of input. Operators take the longest match from the
  // left: a<<=b gives << at 1 and = at 3.
  const std::vector<LexCase> cases = {
      {"", {{End, "", 0}}},
      {" \t\r\n# note\n  # to the end", {{End, "", 25}}},
      {"hbi.value = 7", {{Ident, "hbi", 0}, {5, ".", 3}, {Ident, "value", 4}, {19, "=", 10}, {Num, "7", 12},
                          {End, "", 13}}},
      {"\"abc", {{Str, "abc", 0}, {End, "", 4}}},
      {"\"a\\\"b\"", {{Str, "a\"b", 0}, {End, "", 6}}},
      {"x \"a\\\\b\\n\"", {{Ident, "x", 0}, {Str, "a\\bn", 2}, {End, "", 10}}},
      {"\"ab\\", {{Str, "ab\\", 0}, {End, "", 4}}},
      {"\"\"", {{Str, "", 0}, {End, "", 2}}},
      {"\"\xc3\xbc-\"", {{Str, "\xc3\xbc-", 0}, {End, "", 5}}},
      {"# note\ncluster", {{Ident, "cluster", 7}, {End, "", 14}}},
      {"a<<=b", {{Ident, "a", 0}, {28, "<<", 1}, {19, "=", 3}, {Ident, "b", 4}, {End, "", 5}}},
      {"x!~y", {{Ident, "x", 0}, {17, "!", 1}, {Illegal, "~", 2}, {Ident, "y", 3}, {End, "", 4}}},
      {"!~=!=!>>>=><=<<~=~",
       {{24, "!~=", 0}, {20, "!=", 3}, {17, "!", 5}, {26, ">>", 6}, {21, ">=", 8}, {25, ">", 10},
        {22, "<=", 11}, {28, "<<", 13}, {23, "~=", 15}, {Illegal, "~", 17}, {End, "", 18}}},
      {"depth<=3", {{Ident, "depth", 0}, {22, "<=", 5}, {Num, "3", 7}, {End, "", 8}}},
      {"1.2.3", {{Num, "1.2", 0}, {5, ".", 3}, {Num, "3", 4}, {End, "", 5}}},
      {"5. 1e5 007", {{Num, "5", 0}, {5, ".", 1}, {Num, "1", 3}, {Ident, "e5", 4}, {Num, "007", 7}, {End, "", 10}}},
      {"auto.tag.my-slug",
       {{Ident, "auto", 0}, {5, ".", 4}, {Ident, "tag", 5}, {5, ".", 8}, {Ident, "my", 9}, {9, "-", 11},
        {Ident, "slug", 12}, {End, "", 16}}},
      {"\"my-slug\"", {{Str, "my-slug", 0}, {End, "", 9}}},
      {"_a9 Z", {{Ident, "_a9", 0}, {Ident, "Z", 4}, {End, "", 5}}},
      {".:,+-{}[]();$=",
       {{5, ".", 0}, {6, ":", 1}, {7, ",", 2}, {8, "+", 3}, {9, "-", 4}, {10, "{", 5}, {11, "}", 6},
        {12, "[", 7}, {13, "]", 8}, {14, "(", 9}, {15, ")", 10}, {16, ";", 11}, {18, "$", 12}, {19, "=", 13},
        {End, "", 14}}},
      // Bytes above 127 are not decoded: each is a character of its own code point.
      {"\xc3\xbc", {{Illegal, "\xc3\x83", 0}, {Illegal, "\xc2\xbc", 1}, {End, "", 2}}},
      {"@\x01", {{Illegal, "@", 0}, {Illegal, "\x01", 1}, {End, "", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.want) << ::testing::PrintToString(c.text);
}

TEST(NqqlLexer, KindNamesAndKeywords) {
  EXPECT_EQ(tokenKindName(TokenKind::End), "end of input");
  EXPECT_EQ(tokenKindName(TokenKind::Ident), "identifier");
  EXPECT_EQ(tokenKindName(TokenKind::Dot), "'.'");
  EXPECT_EQ(tokenKindName(TokenKind::LBrace), "'{'");
  EXPECT_EQ(tokenKindName(TokenKind::RBrace), "'}'");
  // Kinds without a name of their own print their number, the same 15 and 13 as in the table
  // above.
  EXPECT_EQ(tokenKindName(TokenKind::RParen), "token(15)");
  EXPECT_EQ(tokenKindName(TokenKind::RBracket), "token(13)");

  const char* keywords[] = {"by",    "or",    "to",    "and",   "asc",    "let",    "from",   "path",
                            "auto",  "desc",  "limit", "order", "query",  "after",  "count",  "depth",
                            "offset", "select", "before", "delete", "between", "mutation"};
  for (const char* k : keywords) EXPECT_TRUE(IsKeyword(k)) << k;
  // Matching is by exact case and whole word. Being a keyword does not change the token kind: auto
  // lexes as an identifier above.
  for (const char* w : {"AND", "Limit", "not", "label", "degree", "indicator", "", "b", "mutations"}) {
    EXPECT_FALSE(IsKeyword(w)) << w;
  }
}

TEST(NqqlLexer, CursorPastTheEndSeesTheEndToken) {
  Lexer lx("hbi");
  lx.tokenize();
  // One identifier and the end token, so index 10 lies beyond the list and yields the end token at
  // offset 3, the text length.
  ASSERT_EQ(lx.Tokens().size(), 2u);
  const Token& t = lx.At(10);
  EXPECT_EQ(t.Kind, TokenKind::End);
  EXPECT_EQ(t.Offset, 3u);
  EXPECT_TRUE(t.Value.empty());
}

}  // namespace
}  // namespace nq::nqql
