#include "core/json.h"
#include "core/reqbody.h"

#include <gtest/gtest.h>

#include <string>

namespace nq {
namespace {

std::string Nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, LimitCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool refused;
  };
  const std::string at_limit = Nested(kMaxJsonDepth);
  const Case cases[] = {
      {at_limit, false},
      {Nested(kMaxJsonDepth + 1), true},
      {"{\"a\":" + Nested(kMaxJsonDepth - 1) + "}", false},
      {"{\"a\":" + Nested(kMaxJsonDepth) + "}", true},
      // Brackets in strings, escaped quotes included, are text.
      {"[\"" + std::string(1000, '[') + "\"]", false},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", false},
      // Unbalanced closers never lower the count below zero.
      {"]]]]" + at_limit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(JsonDepthExceededAt(c.text) != std::string_view::npos, c.refused);
    if (c.text[0] == ']') continue;  // not JSON at all
    EXPECT_EQ(ParseJsonLimited(c.text, false).is_discarded(), c.refused);
    if (c.refused) {
      EXPECT_THROW(ParseJsonLimited(c.text), nlohmann::json::parse_error);
    }
  }
}

// A deeply nested member followed by another: the body of the request that
// used to end the process. Refused as a bad body, not a crash.
TEST(JsonDepth, DeepRequestBodyIsABadBody) {
  std::string body = "{\"a\":" + Nested(150000) + ",\"b\":1}";
  auto parsed = reqbody::ParseSingleValue(body);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(reqbody::Message(parsed.error()), "invalid request body");
  EXPECT_TRUE(reqbody::ParseSingleValue("{\"a\":" + Nested(100) + ",\"b\":1}").ok());
}

}  // namespace
}  // namespace nq
