// What the conformance files cannot state: the error value itself, the bound
// on nesting, very large inputs, and messages built from arbitrary bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "doc_text.h"
#include "nqql/parse.h"
#include "nqql/quote.h"

namespace nq::nqql {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const ParseError* parseError(const Result<Doc>& r) { return r.ok() ? nullptr : r.error().As<ParseError>(); }

TEST(NqqlParse, ErrorIsAParseErrorWithOffsetAndText) {
  auto r = Parse("hbi.x > 5");
  ASSERT_FALSE(r.ok());
  const ParseError* pe = parseError(r);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Offset, 6u);
  EXPECT_EQ(pe->Msg, "expected comparison operator (=, !=, >=, <=, ~=, !~=), got \">\"");
  EXPECT_EQ(r.error().Message(),
            "parse error at offset 6: expected comparison operator (=, !=, >=, <=, ~=, !~=), got \">\"");
  EXPECT_STREQ(r.error().get()->TypeName(), "*nqql.ParseError");
}

TEST(NqqlParse, LimitWrittenOrNot) {
  auto none = Parse("hbi order by name");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Limit.has_value());
  EXPECT_FALSE(none->Offset.has_value());
  EXPECT_FALSE(none->AggregateCount.has_value());

  auto zero = Parse("hbi order by name limit 0 offset 0");
  ASSERT_TRUE(zero.ok());
  ASSERT_TRUE(zero->Limit.has_value());
  EXPECT_EQ(*zero->Limit, 0);
  ASSERT_TRUE(zero->Offset.has_value());
  EXPECT_EQ(*zero->Offset, 0);
}

TEST(NqqlParse, WritesLimitTellsWhetherADefaultLimitBelongs) {
  const std::pair<const char*, bool> cases[] = {
      {"hbi", false},
      {"hbi limit 2000", true},
      {"hbi offset 5", false},
      {"hbi order by name limit 0", true},
      {"hbi limit 5; nbi", false},
      {"hbi; nbi limit 5", false},
      {"count hbi", false},
      {"auto.tag { hbi } limit 3", true},
      {"mutation { hbi.v = 1 } limit 1", true},
  };
  for (const auto& [text, want] : cases) {
    auto r = Parse(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Message();
    EXPECT_EQ(WritesLimit(*r), want) << text;
  }
}

// Every form of nesting stops at the bound with a parse error at the token
// where it was passed, and input just inside the bound still parses.
TEST(NqqlParse, NestingIsBounded) {
  const int n = kMaxNestingDepth;
  struct Shape {
    const char* name;
    std::string inside;
    std::string past;
  };
  const Shape shapes[] = {
      {"parentheses", repeat("(", n - 1) + "hbi" + repeat(")", n - 1), repeat("(", n + 1) + "hbi" + repeat(")", n + 1)},
      {"negations", repeat("!", n - 1) + "hbi", repeat("!", n + 1) + "hbi"},
      // Each join adds a level over the parenthesised operand's two.
      {"and chain", "hbi" + repeat(" and (nbi)", n - 2), "hbi" + repeat(" and (nbi)", n - 1)},
      {"segments", "hbi" + repeat("; nbi", n - 1), "hbi" + repeat("; nbi", n + 1)},
      // Two levels per parenthesised `or`, over the innermost (nbi).
      {"mixed", repeat("(hbi or ", n / 2 - 1) + "(nbi)" + repeat(")", n / 2 - 1),
       repeat("(hbi or ", n / 2) + "(nbi)" + repeat(")", n / 2)},
  };
  for (const auto& s : shapes) {
    auto ok = Parse(s.inside);
    EXPECT_TRUE(ok.ok()) << s.name << ": " << ok.error().Message();
    auto past = Parse(s.past);
    const ParseError* pe = parseError(past);
    ASSERT_NE(pe, nullptr) << s.name;
    EXPECT_EQ(pe->Msg, "expression nests deeper than 256 levels") << s.name;
    EXPECT_LT(pe->Offset, s.past.size()) << s.name;
  }
}

TEST(NqqlParse, HugeNestingFailsWithoutExhaustingTheStack) {
  for (const std::string& text : {repeat("(", 1'000'000), repeat("!", 1'000'000), repeat("hbi;", 200'000)}) {
    auto r = Parse(text);
    ASSERT_NE(parseError(r), nullptr);
  }
}

TEST(NqqlParse, LongFlatInputsParse) {
  // Inline joins, hop steps, order keys and mutation lines are lists, not nesting.
  std::string joins = "hbi.a = 1" + repeat(" or hbi.a = 1", 499);
  auto r = Parse(joins);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Expr->As<NodeFilterExpr>()->Conditions.size(), 500u);

  auto hops = Parse("hbi" + repeat(" >> nbi", 20'000));
  ASSERT_TRUE(hops.ok());
  EXPECT_EQ(hops->Expr->As<HopExpr>()->Steps.size(), 20'000u);

  auto body = Parse("mutation { hbi.v = 1" + repeat(" hbi.w = 2", 20'000) + " }");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Expr->As<MutationExpr>()->Props.size(), 20'001u);
}

// One statement carries every condition of a filter, an edge selector or a
// destination; a chain longer than the bound is refused where it passes it,
// before any database sees it.
TEST(NqqlParse, ConditionsPerStatementAreBounded) {
  const std::string cond = "hbi.a = 1";
  const std::string joins = cond + repeat(" or hbi.a = 1", 499);
  const std::string edge = "hbi > +forms [" + repeat("a = 1, ", 499) + "a = 1";
  const std::string dest = "hbi >> +nbi.a = 1" + repeat(" and .a = 1", 499);
  const struct {
    std::string text;
    size_t offset;
    std::string msg;
  } cases[] = {
      {joins + " or hbi.a = 1", joins.size() + 1,
       "a node filter joins more than 500 conditions \u2014 split the query"},
      {joins + " and hbi:x", joins.size() + 1, "a node filter joins more than 500 conditions \u2014 split the query"},
      {edge + ", a = 1] > nbi", edge.size() + 2,
       "an edge selector joins more than 500 conditions \u2014 split the query"},
      {dest + " and .a = 1", dest.size() + 5, "a destination joins more than 500 conditions \u2014 split the query"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    const ParseError* pe = parseError(r);
    ASSERT_NE(pe, nullptr) << c.msg;
    EXPECT_EQ(pe->Offset, c.offset) << c.msg;
    EXPECT_EQ(pe->Msg, c.msg);
  }
  EXPECT_TRUE(Parse(edge + "] > nbi").ok());
  EXPECT_TRUE(Parse(dest).ok());
}

// A string without its closing quote would swallow the rest of the query into
// its value; it is refused at its opening quote, wherever it stands.
TEST(NqqlParse, UnterminatedStringIsRefusedAtItsQuote) {
  const std::pair<std::string, size_t> cases[] = {
      {"hbi.value = \"abc", 12},
      {"hbi.value = \"a\\\"", 12},  // the quote is escaped
      {"hbi.value = \"ab\\", 12},    // a trailing backslash
      {"hbi.value = \"a\" or hbi.value = \"b", 31},
      {"auto.tag.\"x { hbi }", 9},
      {"\"", 0},
  };
  for (const auto& [text, offset] : cases) {
    auto r = Parse(text);
    const ParseError* pe = parseError(r);
    ASSERT_NE(pe, nullptr) << text;
    EXPECT_EQ(pe->Offset, offset) << text;
    EXPECT_EQ(pe->Msg, "unterminated string literal") << text;
  }
  EXPECT_TRUE(Parse("hbi.value = \"a\\\"b\"").ok());
}

// Messages quote whatever bytes the query held and stay valid UTF-8, so an
// answer can carry them as JSON.
TEST(NqqlParse, MessagesFromOddBytesAreValidUtf8) {
  const std::string texts[] = {
      std::string("hbi \"\xff\xfe\""),   // invalid UTF-8 inside a string
      std::string("hbi \x85"),           // a byte read as a C1 control character
      std::string("hbi \x01"),           // an ASCII control byte
      std::string("hbi \"\xe2\x80\x8b\""),  // a zero-width space
  };
  const std::string want[] = {
      "unexpected token \"\\xff\\xfe\"",
      "unexpected token \"\\u0085\"",
      "unexpected token \"\\x01\"",
      "unexpected token \"\\u200b\"",
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    auto r = Parse(texts[i]);
    const ParseError* pe = parseError(r);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Msg, want[i]);
    EXPECT_NO_THROW((void)nlohmann::json(pe->Msg).dump());
  }
}

TEST(NqqlQuote, EscapesWhatDoesNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain ü \xe2\x80\x94", "\"plain ü \xe2\x80\x94\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {"\x7f\x1f", "\"\\x7f\\x1f\""},
      {"\xc2\xa0\xc2\xad", "\"\\u00a0\\u00ad\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xc0\xaf\xed\xa0\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteText(in), want) << ::testing::PrintToString(in);
}

TEST(NqqlParse, ExprTypeNames) {
  auto r = Parse("count hbi > +forms");
  ASSERT_TRUE(r.ok());
  EXPECT_STREQ(ExprTypeName(r->Expr.get()), "*nqql.CountExpr");
  EXPECT_STREQ(ExprTypeName(r->Expr->As<CountExpr>()->Inner.get()), "*nqql.HopExpr");
  EXPECT_STREQ(ExprTypeName(nullptr), "<nil>");
  EXPECT_EQ(r->Expr->As<HopExpr>(), nullptr);
}

}  // namespace
}  // namespace nq::nqql
