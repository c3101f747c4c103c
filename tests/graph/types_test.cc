// Base node validators and base edge constraints: each check's message, the
// order checks run in, and that sentinels stay recognisable when wrapped.
#include "graph/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "edge_cases.h"

namespace nq::graph {
namespace {

using nlohmann::json;

struct NodeCase {
  std::string type;
  // Handed to the validator as it is, so a case can hold null where an object is expected.
  json props;
  std::string want;  // empty: passes
};

TEST(BaseNodeTypes, ValidatorsCheckInOrderWithExactMessages) {
  // Cases with two faults pin the order of the checks: version 2 and cpe 3 are both not strings,
  // and version is reported. Null counts as absent: a required property is then missing, while the
  // optional domain passes. An empty product_type is accepted though it is not in the list, and an
  // empty artifact_type makes hbi ask for hash_type as if the artifact were a hash. With
  // registry_key the hash_type is not looked at, so even the number 3 passes.
  const std::vector<NodeCase> cases = {
      {"cluster", {{"name", "APT-x"}}, ""},
      {"cluster", json::object(), R"(property "name" is required)"},
      {"cluster", {{"name", nullptr}}, R"(property "name" is required)"},
      {"cluster", {{"name", 7}}, R"(property "name" must be a string)"},
      {"cluster", {{"name", ""}}, R"(property "name" must not be empty)"},
      {"cluster", {{"name", " "}}, ""},  // no trimming
      {"cluster", nullptr, R"(property "name" is required)"},
      // hbi: hash_type is needed unless the artifact is something other than a hash
      {"hbi", {{"value", "abc"}}, R"(property "hash_type" is required)"},
      {"hbi", {{"value", "abc"}, {"hash_type", "sha256"}}, ""},
      {"hbi", {{"value", "abc"}, {"artifact_type", ""}, {"hash_type", "md5"}}, ""},
      {"hbi", {{"value", "abc"}, {"artifact_type", nullptr}}, R"(property "hash_type" is required)"},
      {"hbi", {{"value", "abc"}, {"artifact_type", "hash"}, {"hash_type", "SHA1"}},
       R"(property "hash_type" must be one of [md5 sha1 sha256 sha512], got "SHA1")"},
      {"hbi", {{"value", "C:\\x"}, {"artifact_type", "file_path"}}, ""},
      {"hbi", {{"value", "HKLM"}, {"artifact_type", "registry_key"}, {"hash_type", 3}}, ""},
      {"hbi", {{"value", "abc"}, {"artifact_type", "Hash"}},
       R"(property "artifact_type" must be one of [hash file_path registry_key], got "Hash")"},
      {"hbi", {{"value", "abc"}, {"artifact_type", true}}, R"(property "artifact_type" must be a string)"},
      // nbi: "value" is looked at before "indicator_type"
      {"nbi", json::object(), R"(property "value" is required)"},
      {"nbi", {{"value", "1.2.3.4"}}, R"(property "indicator_type" is required)"},
      {"nbi", {{"value", "1.2.3.4"}, {"indicator_type", "ipv4"}},
       R"(property "indicator_type" must be one of [ip domain url email cidr], got "ipv4")"},
      {"nbi", {{"value", "x.org"}, {"indicator_type", "domain"}, {"extra", {1, 2}}}, ""},
      {"detection", {{"content", "rule x {}"}}, R"(property "artifact_type" is required)"},
      {"detection", {{"artifact_type", "yara_rule"}}, R"(property "content" is required)"},
      {"detection", {{"artifact_type", "sigma"}, {"content", "x"}},
       R"(property "artifact_type" must be one of [yara_rule sigma_rule ioc_list report network_signature], got "sigma")"},
      {"account", {{"username", "bob"}}, ""},
      {"account", {{"user", "bob"}}, R"(property "username" is required)"},
      {"event", {{"description", 1}}, R"(property "description" must be a string)"},
      {"system", {{"hostname", "h1"}, {"domain", nullptr}}, ""},
      {"system", {{"hostname", "h1"}, {"domain", 5}}, R"(property "domain" must be a string)"},
      {"software_product", {{"name", "x"}, {"vendor", "v"}, {"product_type", ""}}, ""},
      {"software_product", {{"name", "x"}, {"version", 2}, {"cpe", 3}}, R"(property "version" must be a string)"},
      {"software_product", {{"name", "x"}, {"product_type", "driver"}},
       R"(property "product_type" must be one of [os application library framework firmware browser plugin service other], got "driver")"},
  };
  for (const auto& c : cases) {
    // The dumped properties tell the cases apart in a failure, since many share one type.
    SCOPED_TRACE(c.type + " " + c.props.dump());
    EXPECT_EQ(ValidateNodeProperties(c.type, c.props).Message(), c.want);
  }
}

TEST(BaseNodeTypes, MembershipAndUnknownNames) {
  for (const char* t : {"cluster", "hbi", "nbi", "detection", "account", "event", "system", "software_product"}) {
    EXPECT_TRUE(IsBaseNodeType(t)) << t;
  }
  // A reserved name is not a base type: "campaign" may not be declared by a schema, yet it has no
  // validator and gives ErrUnknownType. "forms" is an edge type and so is unknown among nodes.
  for (const char* t : {"Cluster", "campaign", "insight", "", "forms"}) {
    EXPECT_FALSE(IsBaseNodeType(t)) << t;
    EXPECT_EQ(ValidateNodeProperties(t, json::object()), ErrUnknownType()) << t;
  }
  EXPECT_TRUE(IsReservedNodeTypeName("campaign"));
  EXPECT_TRUE(IsReservedEdgeTypeName("documents"));
  // Reserved names and base edge types are separate sets: "forms" is a base edge type and not on
  // the reserved list. Code that refuses both kinds of name, as the type definition checks do, has
  // to look at both sets.
  EXPECT_FALSE(IsReservedEdgeTypeName("forms"));
}

TEST(BaseEdgeTypes, NamesSortedAndConstraintsAreCopies) {
  EXPECT_THAT(BaseEdgeTypeNames(), ::testing::ElementsAre("attributed_to", "detects", "forms", "leads_to",
                                                          "observed_on", "performed_by", "related_to",
                                                          "runs_software"));
  auto c = BaseEdgeConstraintFor("detects");
  ASSERT_TRUE(c.has_value());
  EXPECT_THAT(c->AllowedTo, ::testing::ElementsAre("cluster", "hbi", "nbi"));
  // Empties the caller's copy; the fresh lookup on the next line still has its three targets, so a
  // caller cannot change the table through the returned value.
  c->AllowedTo.clear();
  EXPECT_EQ(BaseEdgeConstraintFor("detects")->AllowedTo.size(), 3u);
  // A name without a constraint yields an empty optional, which has to be checked before it is
  // dereferenced.
  EXPECT_FALSE(BaseEdgeConstraintFor("comprises").has_value());
}

TEST(BaseEdgeTypes, ValidateEdgeConstraint) {
  // The fields are edge, source, target and expected message. The source is checked before the
  // target: "forms" from cluster to hbi is wrong on both sides, and the message names cluster.
  // Node type names match by exact case, so "HBI" is refused where "hbi" is allowed.
  const std::vector<EdgeCase> cases = {
      {"forms", "hbi", "cluster", ""},
      {"forms", "nbi", "hbi",
       R"(edge type constraint violated: "hbi" is not a valid target type for edge "forms" (allowed: [cluster]))"},
      {"forms", "cluster", "hbi",
       R"(edge type constraint violated: "cluster" is not a valid source type for edge "forms" (allowed: [hbi nbi]))"},
      {"observed_on", "HBI", "system",
       R"(edge type constraint violated: "HBI" is not a valid source type for edge "observed_on" (allowed: [hbi event]))"},
      {"runs_software", "system", "software_product", ""},
      {"leads_to", "nbi", "hbi", ""},
  };
  ExpectEdgeCases(cases, [&](const std::string& e, const std::string& f, const std::string& t) {
    return ValidateEdgeConstraint(e, f, t);
  });
  // An unknown edge type gives ErrUnknownType and not a constraint message; "Forms" differs from
  // the base type only in case.
  EXPECT_EQ(ValidateEdgeConstraint("Forms", "hbi", "cluster"), ErrUnknownType());
}

}  // namespace
}  // namespace nq::graph
