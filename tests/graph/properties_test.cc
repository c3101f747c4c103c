// The checks a node or edge write runs against the base layer and a tenant's
// declared types.
#include "graph/properties.h"

#include "graph/types.h"

#include <gtest/gtest.h>

#include "edge_cases.h"

namespace nq::graph {
namespace {

using nlohmann::json;

// The last two parameters are in the opposite order to the struct's fields: required comes before
// the values here, so that most definitions can leave the values out.
PropertyDef Def(std::string name, std::string type, bool required = false, std::vector<std::string> values = {}) {
  return {std::move(name), std::move(type), std::move(values), required};
}

TEST(ValidateProperties, ValueChecksByDeclaredType) {
  struct Case {
    PropertyDef def;
    json value;  // discarded: the property is absent
    std::string want;
  };
  // A discarded value stands for a property that is not there, because null is itself a value
  // under test and the two must be told apart.
  const json absent = json::value_t::discarded;
  // For int, a float with no fraction passes even at 1e300, while a value held as an integer must
  // fit in 64 signed bits: 9223372036854775807 passes and the next one up is refused. A timestamp
  // needs a date, seconds and an offset. A type without a check of its own, such as "float" here,
  // accepts what it is given.
  const std::vector<Case> cases = {
      {Def("n", "int"), 3, ""},
      {Def("n", "int"), -3, ""},
      {Def("n", "int"), 3.0, ""},
      {Def("n", "int"), 1e300, ""},
      {Def("n", "int"), 2.5, R"(property "n" must be an integer, got 2.5)"},
      {Def("n", "int"), "3", R"(property "n" must be an integer, got string)"},
      {Def("n", "int"), json::array(), R"(property "n" must be an integer, got array)"},
      {Def("n", "int"), json(uint64_t{9223372036854775807ULL}), ""},
      {Def("n", "int"), json(uint64_t{9223372036854775808ULL}),
       R"(property "n" must be an integer, got 9223372036854775808)"},
      {Def("b", "bool"), false, ""},
      {Def("b", "bool"), 0, R"(property "b" must be a boolean, got number)"},
      {Def("s", "string"), "", ""},
      {Def("s", "string"), json::object(), R"(property "s" must be a string, got object)"},
      {Def("t", "timestamp"), "2024-05-01T10:00:00Z", ""},
      {Def("t", "timestamp"), "2024-05-01T10:00:00.5+02:00", ""},
      {Def("t", "timestamp"), "2024-05-01", R"(property "t" must be an RFC3339 timestamp, got "2024-05-01")"},
      {Def("t", "timestamp"), "2024-05-01T10:00:00", R"(property "t" must be an RFC3339 timestamp, got "2024-05-01T10:00:00")"},
      {Def("t", "timestamp"), "2024-05-01T10:00Z", R"(property "t" must be an RFC3339 timestamp, got "2024-05-01T10:00Z")"},
      {Def("t", "timestamp"), 1714557600, R"(property "t" must be an RFC3339 timestamp string, got number)"},
      {Def("e", "enum", false, {"low", "high"}), "high", ""},
      {Def("e", "enum", false, {"low", "high"}), "High",
       R"(property "e" value "High" is not one of the allowed values [low high])"},
      {Def("e", "enum", false, {"low", "high"}), 1, R"(property "e" must be a string (enum))"},
      {Def("e", "enum", false, {"low"}), "", R"(property "e" value "" is not one of the allowed values [low])"},
      {Def("x", "any"), json::array({1}), ""},
      {Def("x", ""), true, ""},
      {Def("x", "float"), "text", ""},
      // null and absent skip the value check unless required
      {Def("n", "int"), nullptr, ""},
      {Def("n", "int"), absent, ""},
      {Def("n", "int", true), nullptr, R"(property "n" is required)"},
      {Def("n", "int", true), absent, R"(property "n" is required)"},
      {Def("s", "string", true), "", R"(property "s" must not be empty)"},
      {Def("s", "string", true), " ", ""},
      {Def("e", "enum", true, {"a"}), "", R"(property "e" must not be empty)"},
  };
  for (const auto& c : cases) {
    json props = json::object();
    // A null is stored under the name, while an absent value leaves the object empty.
    if (!c.value.is_discarded()) props[c.def.name] = c.value;
    SCOPED_TRACE(c.def.type + " " + props.dump());
    // An Error without a failure has an empty message, so "" in the table means accepted.
    EXPECT_EQ(ValidateProperties(props, {c.def}).Message(), c.want);
  }
}

TEST(ValidateProperties, StopsAtFirstFailingDefinitionAndAcceptsExtras) {
  std::vector<PropertyDef> defs = {Def("a", "int", true), Def("b", "bool", true)};
  // Here b is wrong as well, being a number, but the check follows the order of the definitions
  // and reports the missing a first.
  EXPECT_EQ(ValidateProperties({{"b", 1}}, defs).Message(), R"(property "a" is required)");
  EXPECT_EQ(ValidateProperties({{"a", 1}, {"b", 1}}, defs).Message(), R"(property "b" must be a boolean, got number)");
  // A property without a definition does not make the write fail.
  EXPECT_FALSE(ValidateProperties({{"a", 1}, {"b", true}, {"c", "anything"}}, defs));
}

TypeDefinitions SampleDoc() {
  TypeDefinitions doc;
  // The actor declares "uses" twice on purpose. The second entry has no targets and so would admit
  // any of them, which lets the edge test show that the first entry decides.
  doc.nodes.push_back({"actor", {Def("alias", "string", true)}, {{"uses", {"tool"}}, {"uses", {}}}});
  // An empty target list lets tool pair with any type, even though the edge "pairs" below names
  // actor as its source and tool as its target.
  doc.nodes.push_back({"tool", {}, {{"pairs", {}}}});
  // The four edges cover the shapes of an edge's own lists: both empty, only sources, only
  // targets, and both filled.
  doc.edges.push_back({"uses", {}, {}});
  doc.edges.push_back({"targets", {"actor"}, {}});
  doc.edges.push_back({"hits", {}, {"cluster"}});
  doc.edges.push_back({"pairs", {"actor"}, {"tool"}});
  return doc;
}

TEST(ValidateNodeType, BaseThenDeclaredThenUnknown) {
  TypeDefinitions doc = SampleDoc();
  // a base type ignores the document
  EXPECT_EQ(ValidateNodeType("nbi", json::object(), &doc).Message(), R"(property "value" is required)");
  // A base type is known without a document, so null is accepted here, while the declared actor
  // below becomes unknown without one.
  EXPECT_FALSE(ValidateNodeType("cluster", {{"name", "c"}}, nullptr));
  EXPECT_EQ(ValidateNodeType("actor", json::object(), &doc).Message(), R"(property "alias" is required)");
  EXPECT_FALSE(ValidateNodeType("actor", {{"alias", "x"}}, &doc));
  EXPECT_EQ(ValidateNodeType("actor", {{"alias", "x"}}, nullptr), ErrUnknownType());
  // Node and edge types are looked up apart, so a name declared for an edge does not help a node.
  EXPECT_EQ(ValidateNodeType("uses", json::object(), &doc), ErrUnknownType());  // an edge type is no node type
  EXPECT_EQ(ValidateNodeType("campaign", json::object(), &doc), ErrUnknownType());
}

TEST(ValidateEdgeType, DeclaredEndpointsThenSourceEdgeDefinitions) {
  TypeDefinitions doc = SampleDoc();
  // An edge's own lists are tried first, and the source's edge definitions can still admit what
  // they refuse. For tool to actor over "pairs" the lists say no, but tool's own entry has no
  // targets and lets it through. Two empty lists admit nothing by themselves: tool has no "uses"
  // entry, so tool to tool is refused.
  const std::vector<EdgeCase> cases = {
      {"forms", "hbi", "cluster", ""},
      {"forms", "hbi", "nbi",
       R"(edge type constraint violated: "nbi" is not a valid target type for edge "forms" (allowed: [cluster]))"},
      // own lists: an empty side admits anything
      {"targets", "actor", "hbi", ""},
      {"hits", "tool", "cluster", ""},
      {"pairs", "actor", "tool", ""},
      // both lists empty: only the source's first matching edge definition admits
      {"uses", "actor", "tool", ""},
      {"uses", "actor", "hbi",
       R"(edge type constraint violated: edge "uses" does not permit "actor" -> "hbi" (edge declares from=[] to=[]))"},
      {"uses", "tool", "tool",
       R"(edge type constraint violated: edge "uses" does not permit "tool" -> "tool" (edge declares from=[] to=[]))"},
      // lists that refuse still let a matching edge definition admit
      {"pairs", "tool", "actor", ""},
      {"targets", "tool", "actor",
       R"(edge type constraint violated: edge "targets" does not permit "tool" -> "actor" (edge declares from=[actor] to=[]))"},
  };
  // The lambda binds the sample document, so the shared helper deals only with the edge and its
  // two end types.
  ExpectEdgeCases(cases, [&](const std::string& e, const std::string& f, const std::string& t) {
    return ValidateEdgeType(e, f, t, &doc);
  });
  // Without a document even a declared edge is an unknown type, which is a different error from a
  // violated constraint. The same holds for "links", which the document does not declare.
  EXPECT_EQ(ValidateEdgeType("uses", "actor", "tool", nullptr), ErrUnknownType());
  EXPECT_EQ(ValidateEdgeType("links", "actor", "tool", &doc), ErrUnknownType());
}

}  // namespace
}  // namespace nq::graph
