// Cutting text at a byte limit without breaking a UTF-8 sequence.
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace nq::utf8 {
namespace {

TEST(Utf8Cut, NeverEndsInsideACharacter) {
  const std::string e2 = "\xc3\xa9";          // é
  const std::string e3 = "\xe2\x82\xac";      // €
  const std::string e4 = "\xf0\x9f\x98\x80";  // 😀
  const std::string dots = "\xe2\x80\xa6";
  const std::string a9(9, 'a');
  struct Case {
    std::string text;
    std::string want;  // cut to 10 bytes
  } cases[] = {
      {"", ""},
      {std::string(10, 'a'), std::string(10, 'a')},
      {std::string(11, 'a'), std::string(10, 'a') + dots},
      // The character ends exactly at the limit: kept.
      {std::string(8, 'a') + e2 + "b", std::string(8, 'a') + e2 + dots},
      {std::string(7, 'a') + e3 + "b", std::string(7, 'a') + e3 + dots},
      {std::string(6, 'a') + e4 + "b", std::string(6, 'a') + e4 + dots},
      // It straddles the limit by one, two or three bytes: left out whole.
      {a9 + e2, a9 + dots},
      {a9 + e3, a9 + dots},
      {std::string(8, 'a') + e3, std::string(8, 'a') + dots},
      {a9 + e4, a9 + dots},
      {std::string(8, 'a') + e4, std::string(8, 'a') + dots},
      {std::string(7, 'a') + e4, std::string(7, 'a') + dots},
      // A character starting right at the limit.
      {std::string(10, 'a') + e4, std::string(10, 'a') + dots},
      // Only multi-byte characters.
      {e3 + e3 + e3 + e3, e3 + e3 + e3 + dots},
      {e4 + e4 + e4, e4 + e4 + dots},
      // A broken sequence at the cut goes too; stray continuation bytes are
      // cut like single bytes.
      {a9 + "\xe2\x82" + "b", a9 + dots},
      {std::string(12, '\x80'), std::string(10, '\x80') + dots},
  };
  for (const Case& c : cases) EXPECT_EQ(CutWithEllipsis(c.text, 10), c.want) << c.text;
  EXPECT_EQ(CutWithEllipsis(e3, 0), dots);
  EXPECT_EQ(CutWithEllipsis(e3, 1), dots);
}

}  // namespace
}  // namespace nq::utf8
