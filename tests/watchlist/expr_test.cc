// The watch lists' filter language: each expression parses to the tree it
// means or fails with its exact text and position; each field yields its
// values from a node; comparisons hold as their operator says.
#include "watchlist/expr.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::watchlist {
namespace {

using nlohmann::json;

// Checks the filter language at each stage: text to tree with Parse, refusals with ValidateExpr,
// values read from a node with ExtractField, and the truth of a whole expression with Match. Two
// parameterized tables carry most of the cases. A ParseCase pairs an expression with its printed
// tree or its failure text, an EvalCase with a node's properties and the expected truth. The parse
// table compares messages as whole strings, so rewording one in the parser breaks rows here.
struct ParseCase {
  std::string expr;
  std::string tree_or_error;  // Describe() of the tree, or the failure's text
  bool ok;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, TreeOrExactError) {
  const ParseCase& c = GetParam();
  auto e = Parse(c.expr);
  if (c.ok) {
    // The assertion has to stop the test here, because the next line dereferences e, which holds
    // no tree after a failure.
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ((*e)->Describe(), c.tree_or_error);
  } else {
    // The streamed operand is evaluated only if the assertion fails, which is exactly when e does
    // hold a tree to print.
    ASSERT_FALSE(e.ok()) << (*e)->Describe();
    EXPECT_EQ(e.error().Message(), c.tree_or_error);
    EXPECT_EQ(e.error().Kind(), ErrorKind::kInvalidInput);
  }
}

// Lexer positions count code points from 0: in tlp = "é" ! the ! stands at 10, where a byte count
// would give 11. Parser positions count tokens: in tlp = "red" tlp = "amber" the second tlp is
// token 3. A missing field name is reported one past the token found in its place, so OR, token 4
// of tlp = "a" AND OR, gives 5, and empty input gives 1. In the printed tree a chain of ANDs
// shares one pair of parentheses and a lone comparison has none.
INSTANTIATE_TEST_SUITE_P(
    Language, ParseTable,
    ::testing::Values(
        // Precedence: AND binds tighter than OR, parentheses override it.
        ParseCase{R"(tlp = "a" OR tlp = "b" AND tlp = "c")", R"((tlp = "a" OR (tlp = "b" AND tlp = "c")))", true},
        ParseCase{R"((tlp = "a" OR tlp = "b") AND tlp = "c")", R"(((tlp = "a" OR tlp = "b") AND tlp = "c"))", true},
        ParseCase{R"(tlp = "a" AND tlp = "b" AND tlp = "c")", R"((tlp = "a" AND tlp = "b" AND tlp = "c"))", true},
        ParseCase{R"(((value = "x")))", R"(value = "x")", true},
        // Keywords and field names in any case; literals kept as written.
        ParseCase{R"(TLP = "Red" and Kind Contains "sha" oR type_NAME matches /hbi/)",
                  R"(((tlp = "Red" AND kind CONTAINS "sha") OR type_name MATCHES /hbi/))", true},
        // Escapes: a string drops its backslashes, a pattern keeps them.
        ParseCase{R"(value = "say \"hi\" \\ \n")", R"(value = "say \"hi\" \\ n")", true},
        ParseCase{R"(value MATCHES /a\/b\d/)", R"(value MATCHES /a\/b\d/)", true},
        ParseCase{"value\u00a0=\u3000\"x\"", R"(value = "x")", true},
        // Lexer failures: positions in code points.
        ParseCase{R"(value = "abc)", "unterminated string literal at position 8", false},
        ParseCase{R"(value = "abc\)", "unterminated string literal at position 8", false},
        ParseCase{"value MATCHES /ab", "unterminated regex literal at position 14", false},
        ParseCase{"1 = \"x\"", "unexpected character '1' at position 0", false},
        ParseCase{"\u00e9t\u00e9 tlp !", "unexpected character '\u00e9' at position 0", false},
        ParseCase{"tlp = \"\u00e9\" !", "unexpected character '!' at position 10", false},
        ParseCase{"tlp = 'x'", "unexpected character '\\'' at position 6", false},
        // Parser failures: positions are token indices.
        ParseCase{R"(tlp = "red" tlp = "amber")", "unexpected trailing input at position 3", false},
        ParseCase{R"((tlp = "red")", "missing closing parenthesis at position 4", false},
        ParseCase{R"(= "red")", R"(expected field name, got "=" at position 1)", false},
        ParseCase{R"(tlp = "a" AND OR tlp = "b")", R"(expected field name, got "OR" at position 5)", false},
        ParseCase{"", R"(expected field name, got "" at position 1)", false},
        ParseCase{R"(colour = "red")",
                  R"(unknown field "colour" (expected one of: kind, value, tlp, tags, source, type_name, semantic_label))",
                  false},
        ParseCase{R"(tlp "red")", R"(expected =, CONTAINS, or MATCHES after field "tlp" (got "red"))", false},
        ParseCase{"tlp = red", R"(= requires a "quoted" string literal (got "red"))", false},
        ParseCase{R"(tlp = = "red")", R"(= requires a "quoted" string literal (got "="))", false},
        ParseCase{"tlp CONTAINS /re/", R"(CONTAINS requires a "quoted" string literal (got "re"))", false},
        ParseCase{"tlp =", R"(= requires a "quoted" string literal (got ""))", false},
        ParseCase{R"(value MATCHES "x")", R"(MATCHES requires a /regex/ literal (got "x"))", false},
        ParseCase{"value MATCHES /(ab/", R"(invalid regex "(ab": missing ): (ab)", false}));

// Whitespace alone counts as blank and gets its own message, while Parse itself answers empty text
// with a missing field name.
TEST(ValidateExpr, BlankIsRefusedAndTheRestIsTheParse) {
  EXPECT_EQ(ValidateExpr("").Message(), "expression must not be empty");
  EXPECT_EQ(ValidateExpr("  \t\n ").Message(), "expression must not be empty");
  EXPECT_TRUE(ValidateExpr(R"( tlp = "red" )").ok());
  // The leading space is counted, so positions refer to the text as given, not to a trimmed copy.
  EXPECT_EQ(ValidateExpr(" 9").Message(), "unexpected character '9' at position 1");
}

TEST(ValidateExpr, NestingIsBounded) {
  // Opens and closes the same number of parentheses, so the expression is well formed at any depth
  // and only the bound can refuse it.
  auto nested = [](int depth) {
    return std::string(depth, '(') + R"(tlp = "red")" + std::string(depth, ')');
  };
  EXPECT_TRUE(ValidateExpr(nested(64)).ok());
  // The first 64 parentheses take positions 0 to 63; the 65th, at position 64, is the one refused.
  EXPECT_EQ(ValidateExpr(nested(65)).Message(), "parentheses nested deeper than 64 at position 64");
  // Nothing is closed here, yet the depth error is the one reported: the bound must act on the way
  // down, before the parser reaches the end of the input.
  EXPECT_EQ(ValidateExpr(std::string(100000, '(')).Message(), "parentheses nested deeper than 64 at position 64");
}

TEST(ValidateExpr, APatternOverTheMemoryBudgetIsInvalid) {
  // Nested counts multiply: 50 * 20 * 20 * 20 asks for 400,000 copies of the letter class from a
  // short, well-formed pattern.
  const Error err = ValidateExpr(R"(value MATCHES /((((\pL{50}){20}){20}){20})/)");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Kind(), ErrorKind::kInvalidInput);
  // Only the prefix is fixed, so the reason given after it may change without breaking this test.
  EXPECT_TRUE(err.Message().starts_with("invalid regex ")) << err.Message();
}

// The result points at props instead of copying it, so the json must outlive every use of the
// node; the cases keep theirs in named variables or in the test parameter.
NodeFields Node(const json& props, std::string_view tlp = "amber", std::string_view type = "hbi",
                std::string_view label = "") {
  return NodeFields{tlp, type, label, &props};
}

TEST(ExtractField, EachFieldYieldsItsValues) {
  const json full = {{"indicator_type", "url"}, {"hash_type", "sha1"}, {"value", "v"}, {"tags", "apt1,apt2"},
                     {"source", "feed"}};
  const NodeFields n = Node(full, "red", "nbi", "lbl");
  using V = std::vector<std::string>;
  // kind is the one field here fed by two properties; indicator_type comes before hash_type.
  EXPECT_EQ(ExtractField(n, "kind"), (V{"url", "sha1"}));
  EXPECT_EQ(ExtractField(n, "value"), V{"v"});
  // The comma-separated text stays one value and is not split into tags.
  EXPECT_EQ(ExtractField(n, "tags"), V{"apt1,apt2"});
  EXPECT_EQ(ExtractField(n, "source"), V{"feed"});
  EXPECT_EQ(ExtractField(n, "tlp"), V{"red"});
  EXPECT_EQ(ExtractField(n, "type_name"), V{"nbi"});
  EXPECT_EQ(ExtractField(n, "semantic_label"), V{"lbl"});
  // Missing, empty or non-text properties.
  const json odd = {{"indicator_type", ""}, {"hash_type", 5}, {"value", 3}, {"tags", json::array({"apt"})}};
  const NodeFields m = Node(odd);
  // kind skips an empty or non-text property, so it can yield no values at all, while the other
  // fields below fall back to one empty string. That difference decides how comparisons with ""
  // turn out.
  EXPECT_EQ(ExtractField(m, "kind"), V{});
  EXPECT_EQ(ExtractField(m, "value"), V{""});
  EXPECT_EQ(ExtractField(m, "tags"), V{""});
  EXPECT_EQ(ExtractField(m, "source"), V{""});
  // A default-constructed json is null, not an object, and must read like an object without the
  // property.
  const json null_props;
  EXPECT_EQ(ExtractField(Node(null_props), "value"), V{""});
}

struct EvalCase {
  std::string expr;
  json props;
  std::string tlp;
  bool holds;
};

class EvalTable : public ::testing::TestWithParam<EvalCase> {};

TEST_P(EvalTable, Holds) {
  const EvalCase& c = GetParam();
  auto e = Parse(c.expr);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ((*e)->Match(Node(c.props, c.tlp)), c.holds) << c.expr << " on " << c.props.dump();
}

// On an empty object value = "" holds, since value yields one empty string, but kind = "" and even
// kind CONTAINS "" fail, since there is no value to test. One matching value is enough: kind =
// "sha256" holds for the values hash and sha256. Comparisons respect case unless a pattern says
// (?i). MATCHES searches inside the value, so /a\/b/ finds xa/by, and needs ^ and $ to cover it
// whole.
INSTANTIATE_TEST_SUITE_P(
    Evaluation, EvalTable,
    ::testing::Values(
        EvalCase{R"(tlp = "red")", json::object(), "red", true},
        EvalCase{R"(tlp = "red")", json::object(), "RED", false},
        EvalCase{R"(value = "")", json::object(), "white", true},
        EvalCase{R"(value = "")", {{"value", 7}}, "white", true},
        EvalCase{R"(value = "")", {{"value", "x"}}, "white", false},
        EvalCase{R"(kind = "")", json::object(), "white", false},
        EvalCase{R"(kind CONTAINS "")", json::object(), "white", false},
        EvalCase{R"(kind = "sha256")", {{"indicator_type", "hash"}, {"hash_type", "sha256"}}, "white", true},
        EvalCase{R"(tags CONTAINS "apt")", {{"tags", "fin7,apt29"}}, "white", true},
        EvalCase{R"(tags CONTAINS "apt")", {{"tags", json::array({"apt29"})}}, "white", false},
        EvalCase{R"(value CONTAINS "")", json::object(), "white", true},
        EvalCase{R"(value CONTAINS "Evil")", {{"value", "evil.example"}}, "white", false},
        EvalCase{R"(value MATCHES /a\/b/)", {{"value", "xa/by"}}, "white", true},
        EvalCase{R"(value MATCHES /^a\/b$/)", {{"value", "xa/by"}}, "white", false},
        EvalCase{R"(value MATCHES /(?i)EVIL/)", {{"value", "so evil"}}, "white", true},
        EvalCase{R"(value = "a\"b")", {{"value", "a\"b"}}, "white", true},
        // a OR (b AND c): true through a alone; false when only b holds.
        EvalCase{R"(tlp = "red" OR value = "b" AND source = "c")", json::object(), "red", true},
        EvalCase{R"(tlp = "red" OR value = "b" AND source = "c")", {{"value", "b"}}, "white", false},
        EvalCase{R"((tlp = "red" OR value = "b") AND source = "c")", json::object(), "red", false}));

}  // namespace
}  // namespace nq::watchlist
