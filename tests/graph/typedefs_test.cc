// The type-definitions document: its written form, how stored documents are
// read, the validation messages, and that every built-in community schema
// parses and validates.
#include "graph/typedefs.h"

#include "catalog/builtin.h"
#include "graph/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nq::graph {
namespace {

using nlohmann::json;

// The dumped text is compared because key order is part of the written form: name, type, values,
// required is not alphabetical, and a default nlohmann object would sort its keys.
TEST(TypeDefinitionsJson, WrittenFormKeepsKeyOrderNullListsAndOmittedKeys) {
  TypeDefinitions doc;
  // The braces fill the structs by position: a node is name, properties, edges; a property is
  // name, type, values, required. Reordering those fields would change what this test builds.
  doc.nodes.push_back({"wallet",
                       {{"address", "string", {}, true}, {"chain", "enum", {"btc", "eth"}, false}},
                       {{"pays", {}}, {"owns", {"cluster"}}}});
  // Empty lists are written in two ways: a node's properties and edges and a node edge's targets
  // become null, while a property's values and an edge's from and to are left out, so "loose"
  // keeps only its name.
  doc.nodes.push_back({"bare", {}, {}});
  doc.edges.push_back({"pays", {"wallet"}, {}});
  doc.edges.push_back({"loose", {}, {}});
  EXPECT_EQ(doc.ToJson().dump(),
            R"({"nodes":[{"name":"wallet","properties":[{"name":"address","type":"string","required":true},)"
            R"({"name":"chain","type":"enum","values":["btc","eth"],"required":false}],)"
            R"("edges":[{"type":"pays","targets":null},{"type":"owns","targets":["cluster"]}]},)"
            R"({"name":"bare","properties":null,"edges":null}],)"
            R"("edges":[{"name":"pays","from":["wallet"]},{"name":"loose"}]})");
  EXPECT_EQ(TypeDefinitions{}.ToJson().dump(), R"({"nodes":null,"edges":null})");
}

TEST(TypeDefinitionsJson, ParseRoundTripsTheWrittenForm) {
  TypeDefinitions doc;
  doc.nodes.push_back({"wallet", {{"chain", "enum", {"btc"}, true}}, {{"pays", {"wallet"}}}});
  doc.edges.push_back({"pays", {"wallet"}, {"wallet", "cluster"}});
  // Going through text gives the parser a plain json value with sorted keys, so reading cannot
  // depend on the written key order.
  json written = json::parse(doc.ToJson().dump());
  auto back = ParseTypeDefinitions(written);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Comparing the written forms covers the nested lists without needing equality on the structs.
  EXPECT_EQ(back->ToJson(), doc.ToJson());
}

TEST(TypeDefinitionsJson, ReadIgnoresUnknownKeysAndLetterCaseAndTakesNullsAsEmpty) {
  json stored = json::parse(R"({
    "Nodes": [{"NAME": "actor", "extra": 1, "Properties": [{"name": "alias", "TYPE": "string", "Required": true}]},
              null,
              {"name": null, "properties": null, "edges": [{"Type": "uses", "TARGETS": ["tool"]}]}],
    "edges": [{"name": "uses", "from": null, "To": ["tool"]}],
    "version": "1.0"
  })");
  auto doc = ParseTypeDefinitions(stored);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // The null entry still takes its place in the list and becomes a node with an empty name, so
  // later indexes match the stored array.
  ASSERT_EQ(doc->nodes.size(), 3u);
  EXPECT_EQ(doc->nodes[0].name, "actor");
  ASSERT_EQ(doc->nodes[0].properties.size(), 1u);
  EXPECT_EQ(doc->nodes[0].properties[0].type, "string");
  EXPECT_TRUE(doc->nodes[0].properties[0].required);
  EXPECT_EQ(doc->nodes[1].name, "");
  EXPECT_EQ(doc->nodes[2].edges[0].type, "uses");
  EXPECT_THAT(doc->nodes[2].edges[0].targets, ::testing::ElementsAre("tool"));
  ASSERT_EQ(doc->edges.size(), 1u);
  EXPECT_TRUE(doc->edges[0].from.empty());
  EXPECT_THAT(doc->edges[0].to, ::testing::ElementsAre("tool"));

  // Of two keys naming one field, the later one in key order wins.
  auto twice = ParseTypeDefinitions(json::parse(R"({"nodes":[{"Name":"a","name":"b"}]})"));
  ASSERT_TRUE(twice.ok());
  // "Name" sorts before "name" because upper-case letters have lower byte values (N is 0x4E, n is
  // 0x6E), so "b" is read last and stays, whatever order the text has.
  EXPECT_EQ(twice->nodes[0].name, "b");

  // A null document, which json() builds, reads as an empty one just like {}; an array in the same
  // place is an error, as the failure cases below show.
  for (const json& empty : {json(), json::object()}) {
    auto d = ParseTypeDefinitions(empty);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d->nodes.empty() && d->edges.empty());
  }
}

TEST(TypeDefinitionsJson, ParseFailures) {
  struct Case {
    json stored;
    std::string want;
  };
  // A reading error names the kind found, the path with zero-based indexes and the type wanted:
  // from[1] is the 3 in ["a",3]. The NaN case is built in code because JSON text has no NaN. It
  // sits under the unknown key "w", so the value is refused even where its key would be ignored,
  // and the prefix is "marshalling", not "unmarshalling".
  const std::vector<Case> cases = {
      {json::parse(R"({"nodes":{"name":"x"}})"),
       "unmarshalling type_definitions: cannot unmarshal object into nodes of type list of node types"},
      {json::parse(R"({"nodes":[{"name":"x","properties":[{"name":"p","required":"yes"}]}]})"),
       "unmarshalling type_definitions: cannot unmarshal string into nodes[0].properties[0].required of type bool"},
      {json::parse(R"({"edges":[{"name":"e","from":["a",3]}]})"),
       "unmarshalling type_definitions: cannot unmarshal number into edges[0].from[1] of type string"},
      {json::parse(R"([1])"),
       "unmarshalling type_definitions: cannot unmarshal array into type_definitions of type object"},
      {json{{"nodes", json::array({json{{"name", "x"}, {"w", std::nan("")}}})}},
       "marshalling type_definitions: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto r = ParseTypeDefinitions(c.stored);
    // Stops the test before error() is read from a result that succeeded.
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(ValidateTypeDefinitions, FirstFailureWithExactMessage) {
  struct Case {
    const char* doc;
    std::string want;  // empty: valid
  };
  // In the first case actor is declared, hbi is a base type and campaign is accepted without a
  // declaration, so the first bad endpoint is "later"; its entry under the unknown key "x"
  // declares nothing. The second case has edges before nodes in the text, which makes no
  // difference. A duplicate is reported at its second place: a, b, a fails at node[2].
  const std::vector<Case> cases = {
      {R"({"nodes":[{"name":"actor","properties":[{"name":"kind","type":"enum","values":["a"]}]}],
           "edges":[{"name":"uses","from":["actor"],"to":["campaign","hbi","later"]}],
           "x":[{"name":"later"}]})",
       R"(edge[0] ("uses"): endpoint "later" is not a base node type or a node type declared in this schema)"},
      {R"({"edges":[{"name":"uses","from":["actor"]}],"nodes":[{"name":"actor"}]})", ""},
      {R"({"edges":[{"name":"uses","to":["campaign"]}]})", ""},
      {R"({"edges":[{"name":"uses","from":[""]}]})",
       R"(edge[0] ("uses"): endpoint "" is not a base node type or a node type declared in this schema)"},
      {R"({"nodes":[{"name":"a"},{"name":""}]})", "node[1]: name must not be empty"},
      {R"({"nodes":[{"name":"insight"}]})", R"(node[0]: name "insight" collides with a base node type)"},
      {R"({"nodes":[{"name":"hbi"}]})", R"(node[0]: name "hbi" collides with a base node type)"},
      {R"({"nodes":[{"name":"a"},{"name":"b"},{"name":"a"}]})", R"(node[2]: duplicate node type name "a")"},
      {R"({"nodes":[{"name":"a","properties":[{"name":"p","type":"int"},{"name":"","type":"int"}]}]})",
       "node[0].properties[1]: name must not be empty"},
      {R"({"nodes":[{"name":"a","properties":[{"name":"p","type":"float"}]}]})",
       R"(node[0].properties[0] ("p"): type "float" must be one of [string int bool timestamp enum])"},
      {R"({"nodes":[{"name":"a","properties":[{"name":"p","type":""}]}]})",
       R"(node[0].properties[0] ("p"): type "" must be one of [string int bool timestamp enum])"},
      {R"({"nodes":[{"name":"a","properties":[{"name":"p","type":"enum","values":[]}]}]})",
       R"(node[0].properties[0] ("p"): enum type requires non-empty values list)"},
      // duplicate property names and node edge definitions are not checked
      {R"({"nodes":[{"name":"a","properties":[{"name":"p","type":"int"},{"name":"p","type":"bool"}],
           "edges":[{"type":"nowhere","targets":["nothing"]}]}]})", ""},
      {R"({"edges":[{"name":""}]})", "edge[0]: name must not be empty"},
      {R"({"edges":[{"name":"documents"}]})", R"(edge[0]: name "documents" collides with a base edge type)"},
      {R"({"edges":[{"name":"forms"}]})", R"(edge[0]: name "forms" collides with a base edge type)"},
      {R"({"edges":[{"name":"e"},{"name":"e"}]})", R"(edge[1]: duplicate edge type name "e")"},
      // nodes are checked before edges
      {R"({"nodes":[{"name":"cluster"}],"edges":[{"name":""}]})",
       R"(node[0]: name "cluster" collides with a base node type)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = ParseTypeDefinitions(json::parse(c.doc));
    // The documents in this table must parse, so that a failure below comes from validation and
    // not from reading.
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    EXPECT_EQ(ValidateTypeDefinitions(*doc).Message(), c.want);
  }
}

TEST(CheckTypeDefinitions, WrapsBothFailureFormsInTheSentinel) {
  // A document that cannot be read has an extra "parsing type_definitions: " layer between the
  // sentinel's text and the reader's message; a validation failure follows the sentinel's text
  // directly.
  Error parse = CheckTypeDefinitions(json::parse(R"({"nodes":"x"})"));
  EXPECT_TRUE(parse.Is(ErrInvalidTypeDefinitions()));
  EXPECT_EQ(parse.Message(),
            "invalid type definitions: parsing type_definitions: unmarshalling type_definitions: "
            "cannot unmarshal string into nodes of type list of node types");
  Error invalid = CheckTypeDefinitions(json::parse(R"({"nodes":[{"name":"campaign"}]})"));
  EXPECT_TRUE(invalid.Is(ErrInvalidTypeDefinitions()));
  EXPECT_EQ(invalid.Message(), R"(invalid type definitions: node[0]: name "campaign" collides with a base node type)");
  EXPECT_FALSE(CheckTypeDefinitions(json::parse(R"({"nodes":[{"name":"actor"}]})")));
}

TEST(CheckTypeDefinitions, EveryBuiltinCommunitySchemaParsesAndValidates) {
  auto all = community::All();
  // Pins the number of built-in schemas: adding or removing one means changing this count, and an
  // empty list cannot let the loop pass without checking anything.
  ASSERT_EQ(all.size(), 10u);
  for (const auto& def : all) {
    SCOPED_TRACE(def.value("name", ""));
    // at() throws when the key is missing, so a schema without type definitions fails here; the
    // name above has a default because it only labels the trace.
    const json& stored = def.at("type_definitions");
    auto doc = ParseTypeDefinitions(stored);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    // The reader skips what it does not know, so a successful parse alone would not show that it
    // took every entry; the equal counts do.
    EXPECT_EQ(doc->nodes.size(), stored.at("nodes").size());
    EXPECT_EQ(doc->edges.size(), stored.at("edges").size());
    EXPECT_FALSE(ValidateTypeDefinitions(*doc)) << ValidateTypeDefinitions(*doc).Message();
  }
}

}  // namespace
}  // namespace nq::graph
