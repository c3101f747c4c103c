// The form read of node types against the real nqdb: each base type's
// properties with the rules node creation checks them by, and a tenant's own
// type once its version is active. Every rule it lists is one the create route
// enforces with that very property named.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nq::e2e {
namespace {

using nlohmann::json;

class NodeFormsE2E : public BackendTest {};

json TypeOf(const json& forms, const std::string& type) {
  for (const json& t : forms) {
    if (t["type"] == type) return t;
  }
  return json();
}

TEST_P(NodeFormsE2E, ListsTheRulesNodeCreationChecks) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  probe::Reply r = s.Do("GET", "/api/v1/graph/schema/node-forms", h);
  ASSERT_EQ(r.status, 200) << r.body;
  const json forms = json::parse(r.body);
  ASSERT_EQ(forms.size(), 8u) << r.body;

  const json nbi = TypeOf(forms, "nbi");
  ASSERT_EQ(nbi["properties"].size(), 2u) << nbi.dump();
  EXPECT_EQ(nbi["properties"][1],
            json::parse(R"({"name":"indicator_type","type":"enum","required":true,
                            "values":["ip","domain","url","email","cidr"]})"));
  const json hash = TypeOf(forms, "hbi")["properties"][2];
  EXPECT_EQ(hash["name"], "hash_type");
  EXPECT_EQ(hash["required_when"], json::parse(R"({"key":"artifact_type","values":["","hash"]})"));

  // What the form says is what creation refuses, and where the condition
  // does not hold the property is not asked for.
  struct Case {
    std::string type;
    json properties;
    int status;
    std::string error;
  } cases[] = {
      {"nbi", {{"value", "a.example"}}, 400, R"(property "indicator_type" is required)"},
      {"nbi", {{"value", "a.example"}, {"indicator_type", "dns"}}, 400,
       R"(property "indicator_type" must be one of [ip domain url email cidr], got "dns")"},
      {"hbi", {{"value", "x.exe"}}, 400, R"(property "hash_type" is required)"},
      {"hbi", {{"value", "C:/x.exe"}, {"artifact_type", "file_path"}}, 201, ""},
      {"software_product", {{"name", "kit"}, {"product_type", "toy"}}, 400,
       R"(property "product_type" must be one of [os application library framework firmware browser plugin service other], got "toy")"},
  };
  for (const Case& c : cases) {
    probe::Reply made = s.Do("POST", "/api/v1/graph/nodes", h,
                             json{{"type_name", c.type}, {"tlp", "white"}, {"properties", c.properties}}.dump());
    EXPECT_EQ(made.status, c.status) << c.type << " " << made.body;
    if (!c.error.empty()) {
      EXPECT_NE(ErrorText(made).find(c.error), std::string::npos) << made.body;
    }
  }

  // A tenant's own type, once active, follows the base types.
  const std::string base = "/api/v1/graph/schema/versions";
  const std::string id = json::parse(s.Do("POST", base, h, R"({"version":"1.0.0"})").body)["id"];
  ASSERT_EQ(s.Do("PUT", base + "/" + id + "/type-definitions", h,
                 R"({"type_definitions":{"nodes":[{"name":"widget","properties":[
                      {"name":"size","type":"enum","values":["s","l"],"required":true},
                      {"name":"note_text","type":"string"}]}]}})")
                .status,
            200);
  ASSERT_EQ(s.Do("POST", base + "/" + id + "/publish", h).status, 200);
  const json after = json::parse(s.Do("GET", "/api/v1/graph/schema/node-forms", h).body);
  ASSERT_EQ(after.size(), 9u);
  EXPECT_EQ(after[8], json::parse(R"({"type":"widget","properties":[
                                   {"name":"size","type":"enum","required":true,"values":["s","l"]},
                                   {"name":"note_text","type":"string","required":false,"values":[]}]})"));
}

INSTANTIATE_TEST_SUITE_P(Backends, NodeFormsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
