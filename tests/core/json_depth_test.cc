#include "core/json.h"
#include "core/reqbody.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

// The compact writer must give what the library's own writer gives, byte for
// byte: escapes, control characters, DEL, valid and invalid UTF-8, numbers of
// every kind, empty and nested containers, and std::map's key order.
TEST(JsonWrite, AsIsMatchesLibraryWriter) {
  using OJ = nlohmann::ordered_json;
  const std::string controls{"a\x01\x1f\x7f\b\f\n\r\t\"\\/z\0", 15};  // ends in a NUL
  const std::vector<OJ> docs = {
      OJ(nullptr), OJ(true), OJ(false), OJ(0), OJ(-9223372036854775807LL - 1), OJ(18446744073709551615ULL),
      OJ(1.0), OJ(-0.0), OJ(1.5e300), OJ(0.1), OJ(std::nan("")), OJ(""), OJ(controls),
      OJ("caf\xc3\xa9 \xf0\x9f\x98\x80"), OJ("bad \xff\xfe tail \xc3"), OJ("tab\t quote\" then caf\xc3\xa9"), OJ("\xed\xa0\x80 surrogate"),
      OJ::array(), OJ::object(), OJ::binary({1, 2, 3}),
      OJ{{"z", 1}, {"a", OJ::array({1, "x", nullptr, OJ::object()})}, {"k\"ey", {{"n", 2.5}}}},
  };
  for (const auto& d : docs) {
    const std::string want = d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(DumpJsonAsIs(d), want);
    const nlohmann::json plain = d;  // sorted keys
    EXPECT_EQ(DumpJsonAsIs(plain), plain.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // DumpJson writes integral floats as integers, anywhere in the document.
  EXPECT_EQ(DumpJson(OJ{{"a", 15.0}, {"b", OJ::array({2.0, 2.5})}}), R"({"a":15,"b":[2,2.5]})");
  const nlohmann::json big = {{"x", 1e300}};
  EXPECT_EQ(DumpJson(big), big.dump());
}

// Strings are scanned eight bytes at a time: a byte that needs escaping (or
// the library's UTF-8 check) must be caught at every offset of a word and in
// the tail after the last whole word, in strings of every length around it.
TEST(JsonWrite, StringsEscapeAtEveryOffset) {
  const std::vector<std::string> specials = {"\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\n", "\x7f",
                                             " ",  "\xc3\xa9", "\xff", "\xe2\x82", "/"};
  for (size_t len = 0; len <= 26; ++len) {
    for (const std::string& sp : specials) {
      for (size_t at = 0; at <= len; ++at) {
        std::string s(len, 'a');
        for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 26);
        s.insert(at, sp);
        const std::string want = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string got = "x";
        AppendJsonStringAsIs(got, s);
        ASSERT_EQ(got, "x" + want) << "length " << len << ", at " << at;
        got = "x";
        AppendJsonStringTextAsIs(got, s);
        ASSERT_EQ(got, "x" + want.substr(1, want.size() - 2)) << "length " << len << ", at " << at;
      }
    }
  }
}

// The fast reading of flat objects gives what the library's parser gives,
// types of numbers included, or leaves the text to it.
TEST(JsonRead, PlainObjectsReadAsTheParserReadsThem) {
  struct Case {
    std::string text;
    bool fast;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"hash_type":"sha256","value":"sha-1"})", true},
      {R"({"":"","a":true,"b":false,"c":null})", true},
      {R"({"n":0,"m":-0,"k":-12,"big":999999999999999999})", true},
      {R"({"a":1,"a":2})", true},  // the last one wins
      {R"({"z":"1","a":"2"})", true},
      // Left to the parser: escapes, other bytes, nesting, floats, long or
      // malformed numbers, space, trailing text and broken objects.
      {R"({"a":"x\"y"})", false},
      {"{\"a\":\"\xc3\xa9\"}", false},
      {R"({"a":{"b":1}})", false},
      {R"({"a":[1]})", false},
      {R"({"a":1.5})", false},
      {R"({"a":1e3})", false},
      {R"({"a":1234567890123456789})", false},
      {R"({"a":01})", false},
      {R"({"a":-})", false},
      {R"({ "a":1})", false},
      {R"({"a":1} )", false},
      {R"({"a":1}x)", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":tru})", false},
      {"{\"a\":\"\x01\"}", false},
      {R"([1])", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fast = ParsePlainObject(c.text);
    ASSERT_EQ(fast.has_value(), c.fast);
    if (!fast) continue;
    const nlohmann::json full = nlohmann::json::parse(c.text);
    EXPECT_EQ(*fast, full);
    for (const auto& [k, v] : full.items()) EXPECT_EQ((*fast)[k].type(), v.type()) << k;
  }
}

}  // namespace
}  // namespace nq
