// Which filter texts can match a stored row: well-formed UTF-8 without U+0000.
#include "graph/text.h"

#include <gtest/gtest.h>

#include <string>

namespace nq::graph {
namespace {

TEST(StorableText, WellFormedUtf8WithoutNul) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool storable;
  } cases[] = {
      {"", true},
      {"hbi", true},
      {"caf\xC3\xA9", true},             // two bytes
      {"\xE2\x82\xAC", true},            // three bytes (euro sign)
      {"\xED\x9F\xBF", true},            // U+D7FF, just below the surrogates
      {"\xF0\x9F\x92\xA9 x", true},      // four bytes
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF, the last code point
      {"a\0b"s, false},                  // U+0000
      {"\xFF", false},                   // never a UTF-8 byte
      {"\xC3", false},                   // cut short at the end
      {"\xE2\x82", false},               // cut short
      {"\xC3(", false},                  // a lead byte without its continuation
      {"\x80", false},                   // a lone continuation byte
      {"\xC0\xAF", false},               // overlong two-byte form of "/"
      {"\xE0\x80\xAF", false},           // overlong three-byte form
      {"\xF0\x80\x80\xAF", false},       // overlong four-byte form
      {"\xED\xA0\x80", false},           // a surrogate (U+D800)
      {"\xF4\x90\x80\x80", false},       // past U+10FFFF
      {"\xF5\x80\x80\x80", false},       // a lead byte beyond the range
  };
  for (const auto& tc : cases) EXPECT_EQ(StorableText(tc.text), tc.storable) << testing::PrintToString(tc.text);
}

}  // namespace
}  // namespace nq::graph
