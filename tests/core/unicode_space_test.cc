#include "core/unicode_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nq {
namespace {

TEST(TrimSpace, StripsAsciiAndUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {" \t\r\n\v\f", ""},
           {"  Amber ", "Amber"},
           {"\xC2\xA0x\xE3\x80\x80", "x"},           // U+00A0 and U+3000
           {"\xE2\x80\x8Ax y\xC2\x85", "x y"},       // U+200A and U+0085
           {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},       // U+200B is not white space
           {"x\xC3\xA9", "x\xC3\xA9"},               // a letter at the end stays
           {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},  // four-byte characters stay
           {"x\xA0", "x\xA0"},                       // a stray continuation byte is not a space
       }) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace nq
