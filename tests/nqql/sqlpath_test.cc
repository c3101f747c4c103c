#include "nqql/sqlpath.h"

#include <gtest/gtest.h>

namespace nq::nqql {
namespace {

TEST(NqqlSqlPath, SegmentsAreCheckedBeforeQuoting) {
  for (const char* good : {"a", "value", "_x", "9lives", "A_b_9"}) {
    EXPECT_FALSE(CheckPathSegment(good)) << good;
    auto q = QuotePathSegment(good);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(*q, std::string("'") + good + "'");
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", "\"\""},
      {"bad-name", "\"bad-name\""},
      {"a'b", "\"a'b\""},
      {"x') OR 1=1 --", "\"x') OR 1=1 --\""},
      {"a.b", "\"a.b\""},
      {"a b", "\"a b\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
  };
  for (const auto& [seg, quoted] : bad) {
    std::string want = "invalid property path segment " + quoted +
                       ": only alphanumeric and underscore characters are allowed";
    Error e = CheckPathSegment(seg);
    ASSERT_TRUE(e) << seg;
    EXPECT_EQ(e.Message(), want);
    auto q = QuotePathSegment(seg);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().Message(), want);
  }
}

TEST(NqqlSqlPath, JsonTextPaths) {
  auto one = JsonTextPath("\"graph_nodes\".\"properties\"", {"value"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, "(\"graph_nodes\".\"properties\"->>'value')");

  auto three = JsonTextPath("p", {"a", "b", "c"});
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(*three, "(p->'a'->'b'->>'c')");

  auto bad = JsonTextPath("p", {"a", "b'c"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "invalid property path segment \"b'c\": only alphanumeric and underscore characters are allowed");

  EXPECT_FALSE(JsonTextPath("p", {}).ok());
}

}  // namespace
}  // namespace nq::nqql
