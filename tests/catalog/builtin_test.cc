// The built-in community schemas: counts per schema, the shape of every
// declaration, and that callers get copies of their own.
#include "catalog/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nq::community {
namespace {

using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Holds the ten built-in schemas against a hand-kept table of counts and against structural rules
// that apply to all of them. The position in the table is the link: row i describes entry i of the
// registry, and the parameterised tests receive that index, so a new schema needs its row at the
// same place. The counts notice a declaration added or lost, the structural walk notices a
// malformed one, and the closing tests cover what neither can see, such as exact spellings and
// whether a caller's edits leak into later calls.
struct Kinds {
  int string = 0, int_ = 0, bool_ = 0, timestamp = 0, enum_ = 0;
  bool operator==(const Kinds&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Kinds.
// Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const Kinds& k, std::ostream* os) {
  *os << "string " << k.string << ", int " << k.int_ << ", bool " << k.bool_ << ", timestamp " << k.timestamp
      << ", enum " << k.enum_;
}

// One row of the table. The description length is in UTF-8 bytes, not characters: an em dash
// counts as three.
struct Expected {
  std::string catalog_id;
  std::string name;
  std::size_t description_bytes;
  bool em_dash;  // the description sets " — " (U+2014) after the schema's subject
  std::vector<int> properties_per_node;  // in node order; the node count is its size
  std::size_t edges;
  // Totals over all nodes, so they must agree with the other columns. For "killchain" the nodes
  // hold 4 + 3 = 7 properties, which are 5 strings, 1 int and 1 enum, and that single enum is why
  // enum_sizes has one element.
  Kinds kinds;
  int required;
  std::vector<int> enum_sizes;  // values per enum property, in declaration order
  // Repeats count. "killchain" has 2 edges and 4 endpoints, which is one type on each side of each
  // edge.
  int endpoints;                // sum of the sizes of every edge's from and to
  // Keep these sorted and without duplicates, because they are compared in order with a std::set.
  std::vector<std::string> outside_endpoints;  // endpoints not declared by the schema itself
};

// In registry order.
const std::vector<Expected> kExpected = {
    {"stix21", "STIX 2.1", 227, true,
     {3, 2, 3, 4, 3, 6, 3, 8, 7, 8, 6, 2, 3, 2, 4, 10, 4, 3, 3, 3, 5, 1, 2, 5, 6, 1, 1, 1, 1, 7, 5, 4, 1, 7, 3, 6},
     24, {89, 9, 6, 26, 13}, 36, {6, 6, 15, 6, 22, 4, 5, 11, 12, 7, 6, 8, 11}, 114, {"campaign"}},
    {"attack", "MITRE ATT&CK", 206, true, {6, 14, 5, 7, 4, 5, 2}, 9, {39, 0, 1, 0, 3}, 13, {3, 3, 2}, 27, {"campaign"}},
    {"diamond", "Diamond Model", 142, true, {4, 6, 4, 4}, 6, {13, 0, 0, 2, 3}, 4, {5, 7, 4}, 12, {}},
    {"veris", "VERIS", 153, true, {3, 4, 3, 3, 4}, 4, {11, 0, 0, 1, 5}, 5, {7, 3, 7, 5, 3}, 8, {}},
    {"killchain", "Kill Chain", 151, true, {4, 3}, 2, {5, 1, 0, 0, 1}, 3, {7}, 4, {}},
    {"ir", "Incident Response", 229, false, {10, 11, 7, 5, 6, 8, 11, 6, 7, 7, 6, 6}, 22, {50, 4, 3, 15, 18}, 12,
     {6, 10, 5, 6, 7, 16, 18, 9, 10, 12, 4, 13, 11, 6, 5, 5, 5, 4}, 48, {}},
    {"d3fend", "MITRE D3FEND", 203, true, {5, 3, 3}, 6, {9, 0, 0, 0, 2}, 5, {7, 10}, 12, {}},
    {"handles", "OSINT Handles", 146, true, {8}, 3, {4, 0, 1, 2, 1}, 2, {22}, 6, {"cluster"}},
    {"wallets", "Crypto Wallets", 176, true, {9}, 5, {4, 1, 1, 2, 1}, 2, {12}, 11, {"campaign", "cluster", "hbi", "nbi"}},
    {"vulns", "Vulnerabilities & Software", 198, true, {12, 6}, 8, {12, 0, 2, 2, 2}, 2, {6, 9}, 17,
     {"campaign", "cluster", "hbi", "nbi", "software_product", "system"}},
};

// The graph's own type names, which a community schema may use as edge ends
// but never declare.
const std::set<std::string> kBaseNodeTypes = {"cluster", "hbi",    "nbi",   "detection",
                                              "account", "event",  "system", "software_product"};
// Treated like the base types by the checks below: an edge may end at "campaign", as in "stix21",
// but no schema may declare a node of that name.
const std::set<std::string> kReservedNodeNames = {"campaign", "insight"};
// Edges can only be declared, not referred to, so a name in this set or the next is a collision
// wherever it appears.
const std::set<std::string> kBaseEdgeTypes = {"forms",     "detects",  "observed_on", "attributed_to",
                                              "performed_by", "leads_to", "related_to", "runs_software"};
const std::set<std::string> kReservedEdgeNames = {"comprises", "documents"};
// The counting test takes an unknown type for an enum, so this list is what exposes a misspelt
// one.
const std::vector<std::string> kPropertyTypes = {"string", "int", "bool", "timestamp", "enum"};

// Callers compare the whole list, so an unexpected key fails just as a missing one does.
std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The type is tested first because get<std::string>() throws on a value that is not a string.
bool IsNonEmptyText(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// The parameter is an index shared by kExpected and the registry.
class BuiltinSchemaTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Expected& want() const { return kExpected[GetParam()]; }
  // Returned by value, since the list it is taken from is gone when the call ends. A registry
  // shorter than the table makes at() throw.
  BuiltinSchema got() const { return Builtins().at(GetParam()); }
};

TEST(BuiltinRegistry, TenSchemasInRegistryOrder) {
  auto builtins = Builtins();
  auto entries = CatalogEntries();
  auto all = All();
  // The sizes are asserted, not just expected, because the loop indexes all three lists by the
  // table's length.
  ASSERT_EQ(builtins.size(), kExpected.size());
  ASSERT_EQ(entries.size(), kExpected.size());
  ASSERT_EQ(all.size(), kExpected.size());
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    SCOPED_TRACE(kExpected[i].catalog_id);
    EXPECT_EQ(builtins[i].catalog_id, kExpected[i].catalog_id);
    EXPECT_EQ(builtins[i].name, kExpected[i].name);
    EXPECT_EQ(entries[i].catalog_id, kExpected[i].catalog_id);
    // The catalog entries, the plain list and the registry must give the same document for a
    // schema, whichever one a caller uses.
    EXPECT_EQ(entries[i].def, all[i]);
    EXPECT_EQ(all[i], builtins[i].Definition());
  }
  // Each named builder gives its registry entry.
  const std::vector<json> named = {Stix21Schema(),    AttackSchema(),    DiamondSchema(),         VerisSchema(),
                                   KillChainSchema(), IRSchema(),        D3fendSchema(),          HandleExtension(),
                                   WalletAddressExtension(), VulnSoftwareExtension()};
  EXPECT_EQ(named, all);
}

TEST_P(BuiltinSchemaTest, CountsAndDescription) {
  const auto& w = want();
  auto s = got();
  const json& td = s.type_definitions;

  EXPECT_EQ(s.description.size(), w.description_bytes);
  // The spaces are part of the search, so a dash set tight between words does not count. Only "ir"
  // expects none.
  EXPECT_EQ(s.description.find(" \u2014 ") != std::string::npos, w.em_dash);

  std::vector<int> per_node;
  Kinds kinds;
  int required = 0;
  std::vector<int> enum_sizes;
  for (const auto& node : td.at("nodes")) {
    per_node.push_back(static_cast<int>(node.at("properties").size()));
    for (const auto& p : node.at("properties")) {
      const auto type = p.at("type").get<std::string>();
      // Whatever is not one of the four named types is counted as an enum.
      int* slot = type == "string"      ? &kinds.string
                  : type == "int"       ? &kinds.int_
                  : type == "bool"      ? &kinds.bool_
                  : type == "timestamp" ? &kinds.timestamp
                                        : &kinds.enum_;
      ++*slot;
      required += p.at("required").get<bool>() ? 1 : 0;
      // Goes by the presence of "values", not by the type, so an enum without values or a string
      // with them shifts this list away from the expected one.
      if (p.contains("values")) enum_sizes.push_back(static_cast<int>(p.at("values").size()));
    }
  }
  EXPECT_EQ(per_node, w.properties_per_node);
  EXPECT_EQ(td.at("edges").size(), w.edges);
  EXPECT_EQ(kinds, w.kinds);
  EXPECT_EQ(required, w.required);
  EXPECT_EQ(enum_sizes, w.enum_sizes);

  // All node names are gathered before the edges are read, since an edge may point at any node of
  // the schema.
  std::set<std::string> declared;
  for (const auto& node : td.at("nodes")) declared.insert(node.at("name").get<std::string>());
  int endpoints = 0;
  std::set<std::string> outside;
  for (const auto& edge : td.at("edges"))
    for (const char* side : {"from", "to"})
      for (const auto& end : edge.at(side)) {
        // Mentions are counted one by one, while outside keeps each name once: "wallets" has 11
        // mentions but 4 outside names.
        ++endpoints;
        if (!declared.count(end.get<std::string>())) outside.insert(end.get<std::string>());
      }
  EXPECT_EQ(endpoints, w.endpoints);
  EXPECT_THAT(outside, ElementsAreArray(w.outside_endpoints));
}

// Every record has exactly the keys of its kind, with values of the right
// form, and no name collides with the graph's own types.
TEST_P(BuiltinSchemaTest, EveryDeclarationIsWellFormed) {
  const json def = got().Definition();
  EXPECT_THAT(Keys(def), UnorderedElementsAreArray({"name", "description", "type_definitions"}));
  const json& td = def.at("type_definitions");
  // Asserted because at() below throws when a key is absent.
  ASSERT_THAT(Keys(td), UnorderedElementsAreArray({"nodes", "edges"}));
  ASSERT_TRUE(td.at("nodes").is_array());
  ASSERT_TRUE(td.at("edges").is_array());

  std::set<std::string> nodes;
  for (const auto& node : td.at("nodes")) {
    ASSERT_THAT(Keys(node), UnorderedElementsAreArray({"name", "properties"})) << node.dump();
    ASSERT_TRUE(IsNonEmptyText(node.at("name"))) << node.dump();
    const auto name = node.at("name").get<std::string>();
    // The trace lasts for this iteration and puts the node's name on each failure inside it,
    // including those of its properties.
    SCOPED_TRACE("node " + name);
    EXPECT_FALSE(kBaseNodeTypes.count(name) || kReservedNodeNames.count(name)) << "collides with a base node type";
    EXPECT_TRUE(nodes.insert(name).second) << "declared twice";

    ASSERT_TRUE(node.at("properties").is_array());
    EXPECT_FALSE(node.at("properties").empty());
    // Starts empty for each node: two nodes may share a property name, one node may not repeat it.
    std::set<std::string> props;
    for (const auto& p : node.at("properties")) {
      // contains() comes first so that a missing key is reported with the record's text, where
      // at() alone would throw.
      ASSERT_TRUE(p.contains("name") && IsNonEmptyText(p.at("name"))) << p.dump();
      SCOPED_TRACE("property " + p.at("name").get<std::string>());
      EXPECT_TRUE(props.insert(p.at("name").get<std::string>()).second) << "declared twice";
      ASSERT_TRUE(p.contains("type") && p.at("type").is_string()) << p.dump();
      const auto type = p.at("type").get<std::string>();
      EXPECT_NE(std::find(kPropertyTypes.begin(), kPropertyTypes.end(), type), kPropertyTypes.end()) << type;
      ASSERT_TRUE(p.contains("required") && p.at("required").is_boolean()) << p.dump();
      if (type != "enum") {
        // Exactly three keys, so "values" on a property that is not an enum is an error.
        EXPECT_THAT(Keys(p), UnorderedElementsAreArray({"name", "type", "required"}));
        continue;
      }
      EXPECT_THAT(Keys(p), UnorderedElementsAreArray({"name", "type", "required", "values"}));
      const json& values = p.at("values");
      ASSERT_TRUE(values.is_array() && !values.empty()) << p.dump();
      std::set<std::string> seen;
      for (const auto& v : values) {
        ASSERT_TRUE(IsNonEmptyText(v)) << p.dump();
        EXPECT_TRUE(seen.insert(v.get<std::string>()).second) << "value repeated: " << v;
      }
    }
  }

  // Edges are walked after all nodes are known, so the position of a node's declaration does not
  // matter to the edges that use it.
  std::set<std::string> edges;
  for (const auto& edge : td.at("edges")) {
    ASSERT_THAT(Keys(edge), UnorderedElementsAreArray({"name", "from", "to"})) << edge.dump();
    ASSERT_TRUE(IsNonEmptyText(edge.at("name"))) << edge.dump();
    const auto name = edge.at("name").get<std::string>();
    SCOPED_TRACE("edge " + name);
    EXPECT_FALSE(kBaseEdgeTypes.count(name) || kReservedEdgeNames.count(name)) << "collides with a base edge type";
    EXPECT_TRUE(edges.insert(name).second) << "declared twice";
    for (const char* side : {"from", "to"}) {
      const json& ends = edge.at(side);
      ASSERT_TRUE(ends.is_array() && !ends.empty()) << side;
      // Starts empty for each side: an edge may run from a type to itself, but may not list a type
      // twice on one side.
      std::set<std::string> seen;
      for (const auto& end : ends) {
        ASSERT_TRUE(IsNonEmptyText(end)) << side;
        const auto type = end.get<std::string>();
        // A type may come from the schema itself, the base types or the reserved names; any other
        // spelling is a dangling reference.
        EXPECT_TRUE(nodes.count(type) || kBaseNodeTypes.count(type) || kReservedNodeNames.count(type))
            << side << " names an undeclared type " << type;
        EXPECT_TRUE(seen.insert(type).second) << side << " repeats " << type;
      }
    }
  }
}

TEST_P(BuiltinSchemaTest, TextFormIsTheSameDocument) {
  auto s = got();
  // Parsing ignores spacing and key order, so this proves equal content only; the newline check
  // below covers the layout.
  EXPECT_EQ(json::parse(s.type_definitions_text), s.type_definitions);
  EXPECT_EQ(s.type_definitions_text.find('\n'), std::string::npos) << "compact text";
}

// The range stops before its upper bound, giving one instance per table row. The catalog id
// becomes the end of the test's name, so ids must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Registry, BuiltinSchemaTest, ::testing::Range<std::size_t>(0, kExpected.size()),
                         [](const auto& info) { return kExpected[info.param].catalog_id; });

TEST(BuiltinRegistry, CallersGetTheirOwnCopies) {
  auto first = All();
  // With shared storage, this would make the later count 37 instead of 36.
  first[0]["type_definitions"]["nodes"].push_back({{"name", "extra"}, {"properties", json::array()}});
  first[1]["name"] = "changed";
  auto builtin = Builtins();
  builtin[2].type_definitions["edges"].clear();

  auto second = All();
  EXPECT_EQ(second[0]["type_definitions"]["nodes"].size(), 36u);
  EXPECT_EQ(second[1]["name"], "MITRE ATT&CK");
  EXPECT_EQ(Builtins()[2].type_definitions["edges"].size(), 6u);

  // The single builders are held to the same rule as the lists.
  json stix = Stix21Schema();
  stix["type_definitions"]["nodes"].clear();
  EXPECT_EQ(Stix21Schema()["type_definitions"]["nodes"].size(), 36u);
}

// Details the counts cannot see: spellings that differ from their neighbours'
// and names chosen to stay clear of the graph's own types.
TEST(BuiltinRegistry, DistinctiveSpellings) {
  // Gives a null value when the node or property is missing. The document is const here, so []
  // cannot add a missing key and relies on the keys being there.
  auto find = [](const json& def, const std::string& node, const std::string& prop) {
    for (const auto& n : def["type_definitions"]["nodes"])
      if (n["name"] == node)
        for (const auto& p : n["properties"])
          if (p["name"] == prop) return p;
    return json();
  };
  auto edge_names = [](const json& def) {
    std::set<std::string> names;
    for (const auto& e : def["type_definitions"]["edges"]) names.insert(e["name"].get<std::string>());
    return names;
  };

  EXPECT_EQ(find(DiamondSchema(), "infrastructure", "infrastructure_type")["values"].back(), "bulletproof-hosting");
  EXPECT_EQ(find(Stix21Schema(), "report", "report_types")["values"].front(), "threat-report");
  const json persistence = find(IRSchema(), "ir_malware", "persistence_mechanism")["values"];
  // Guards the subtraction below, which on an unsigned size of 1 would wrap around to a huge
  // index.
  ASSERT_GE(persistence.size(), 2u);
  EXPECT_EQ(persistence[persistence.size() - 2], "other");
  EXPECT_EQ(persistence.back(), "none");
  // Comparing the whole record pins the type and the required flag along with the name.
  EXPECT_EQ(find(Stix21Schema(), "email_message", "is_multipart"),
            json({{"name", "is_multipart"}, {"type", "bool"}, {"required", true}}));
  EXPECT_EQ(find(Stix21Schema(), "indicator", "pattern_type")["values"].front(), "stix");

  // The bare names "attributed_to", "performed_by" and "detects" belong to the base edge types, so
  // without the added part these edges would fail the collision check.
  EXPECT_TRUE(edge_names(Stix21Schema()).count("stix_attributed_to"));
  EXPECT_TRUE(edge_names(AttackSchema()).count("attack_attributed_to"));
  EXPECT_TRUE(edge_names(AttackSchema()).count("detects_technique"));
  EXPECT_TRUE(edge_names(VerisSchema()).count("veris_performed_by"));
  EXPECT_TRUE(edge_names(IRSchema()).count("ir_performed_by"));

  // Index 5 is "ir", the sixth entry in registry order.
  const auto ir = Builtins()[5].description;
  const std::string tail =
      "Covers evidence collection, system forensics, lateral movement tracking, timeline analysis, threat mapping, "
      "findings, and remediation.";
  // Keeps the start offset below from wrapping around if the description is the shorter text.
  ASSERT_GT(ir.size(), tail.size());
  EXPECT_EQ(ir.substr(ir.size() - tail.size()), tail);
}

}  // namespace
}  // namespace nq::community
