// Node labels: the accepted JSON inputs, the refused ones with their message,
// and the written form that keeps absent and empty apart.
#include "graph/labels.h"

#include <gtest/gtest.h>

namespace nq::labels {
namespace {

TEST(Labels, ReadAndWriteBack) {
  struct Case {
    std::string in;
    std::string out;  // written back; empty: reading fails
  };
  const std::vector<Case> cases = {
      {R"({"b":"2","a":"1"})", R"({"a":"1","b":"2"})"},
      {R"(["b","a","b"])", R"({"a":"","b":""})"},
      {"null", "null"},
      {" null ", "null"},
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"Z":"","a":"","_":""})", R"({"Z":"","_":"","a":""})"},  // byte order
      {R"({"a":1})", ""},
      {R"(["a",1])", ""},
      {R"({"a":null})", ""},
      {R"("a")", ""},
      {"17", ""},
      {"true", ""},
      {"{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = Map::FromJsonText(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message(), "labels: cannot unmarshal " + c.in);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->ToJsonText(), c.out);
    EXPECT_EQ(m->absent(), c.out == "null");
  }
}

TEST(Labels, FromParsedJsonNamesTheValueInItsMessage) {
  auto m = Map::FromJson(nlohmann::json::parse(R"({"a": 1})"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), R"(labels: cannot unmarshal {"a":1})");
  EXPECT_TRUE(Map::FromJson(nullptr)->absent());
}

TEST(Labels, SettingALabelMakesAnAbsentMapPresent) {
  Map m;
  EXPECT_EQ(m.ToJson(), nullptr);
  m.Set("tier", "1");
  EXPECT_EQ(m.ToJsonText(), R"({"tier":"1"})");
  EXPECT_NE(Map(), Map(Map::Pairs{}));
}

}  // namespace
}  // namespace nq::labels
