// The community schemas against the real nqdb: seeding at start-up and again
// on the next start, the administrator's routes with their refusals, and a
// seeded STIX 2.1 schema adopted into a tenant whose graph then takes the
// schema's types and refuses what its rules forbid.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

// The fixture adds nothing to BackendTest. It gives these tests a suite of their own, which the
// instantiation at the end runs once for each database name, and GetParam() hands that name to the
// server.
class CommunitySchemasE2E : public BackendTest {};

const std::string kSchemaAdmin = "/api/v1/admin/graph/schemas/";

// One server and one set of rows carry through the whole test, so the counts build on each other:
// 10 seeded rows, 11 once "Mine" is created, 12 with "Extended". A row added or deleted above a
// count changes what it must expect.
TEST_P(CommunitySchemasE2E, StartUpSeedsOnceAndRoutesManageRows) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  EXPECT_NE(s.process().Stderr().find("[+] seeded 10 community schema(s) as unpublished: [STIX 2.1 MITRE ATT&CK"),
            std::string::npos)
      << s.process().Stderr();
  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  // The first start's output contained this word, so the check also relies on Stderr() covering
  // just the output since the restart.
  EXPECT_EQ(s.process().Stderr().find("seeded"), std::string::npos) << s.process().Stderr();
  EXPECT_EQ(s.Sql("SELECT count(*) FROM community_graph_schemas"), "10");

  const auto h = SignIn(s);
  probe::Reply seed = s.Do("POST", kSchemaAdmin + "seed-community/", h);
  ASSERT_EQ(seed.status, 200) << seed.body;
  json seeded = json::parse(seed.body);
  // With nothing created the field is null rather than an empty list. An absent key would pass
  // too, because operator[] on a non-const json inserts it as null.
  EXPECT_TRUE(seeded["created"].is_null());
  EXPECT_EQ(seeded["skipped"].size(), 10u);
  EXPECT_EQ(seeded["skipped"][0], "STIX 2.1");
  EXPECT_EQ(seeded["published"], false);

  probe::Reply made = s.Do("POST", kSchemaAdmin, h, R"({"name":"Mine"})");
  ASSERT_EQ(made.status, 201) << made.body;
  json row = json::parse(made.body);
  const std::string id = row["id"];
  // Fields without a value are left out of the answer instead of being sent as false or empty. The
  // unpublish check further down relies on the same rule: there the absence of "published" means
  // false.
  for (const char* absent : {"type_definitions", "published", "catalog_id", "catalog_revision"})
    EXPECT_FALSE(row.contains(absent)) << absent;
  EXPECT_EQ(json::parse(s.Do("GET", kSchemaAdmin + id + "/", h).body)["name"], "Mine");
  EXPECT_EQ(json::parse(s.Do("GET", kSchemaAdmin, h).body).size(), 11u);

  // The update carries the description alone; the name must survive, so a field that is not sent
  // is left as it was.
  probe::Reply upd = s.Do("PUT", kSchemaAdmin + id + "/", h, R"({"description":"d"})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(json::parse(upd.body)["description"], "d");
  EXPECT_EQ(json::parse(upd.body)["name"], "Mine");

  probe::Reply pub = s.Do("POST", kSchemaAdmin + id + "/publish/", h);
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_EQ(json::parse(pub.body)["published"], true);
  EXPECT_EQ(json::parse(pub.body)["distributed"], false);
  EXPECT_FALSE(json::parse(pub.body).contains("distribution_error"));
  probe::Reply unpub = s.Do("POST", kSchemaAdmin + id + "/unpublish/", h);
  EXPECT_FALSE(json::parse(unpub.body).contains("published")) << unpub.body;

  // Turns a seeded row into a catalog-owned one directly in the database. In the table below that
  // row refuses edits and deletion with 409 but can still be published.
  s.Sql("UPDATE community_graph_schemas SET origin = 'zell', catalog_id = 'veris' WHERE name = 'VERIS'");
  const std::string veris = s.Sql("SELECT id FROM community_graph_schemas WHERE name = 'VERIS'");
  // A well-formed id that no row has, so the routes get past parsing it and answer 404.
  // "seed-community" in the same position is no id at all and gets 400.
  const std::string missing = "00000000-0000-4000-8000-000000000001";
  const std::string catalog_owned =
      "this schema is published by the Zell catalog and is managed by the catalog sync; edit it upstream or adopt "
      "it into your org first";
  // An empty error means that the status alone is compared, as for the 422 answers, whose texts
  // are not pinned here, and for the one case that succeeds.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", kSchemaAdmin, R"({"description":"x"})", 400, "name is required"},
      {"POST", kSchemaAdmin, R"({"name":"x","type_definitions":{"nodes":{}}})", 422, ""},
      {"PUT", kSchemaAdmin + id + "/", R"({"type_definitions":{"nodes":{}}})", 422, ""},
      {"GET", kSchemaAdmin + "seed-community/", "", 400, "invalid id"},
      {"GET", kSchemaAdmin + missing + "/", "", 404, "not found"},
      {"PUT", kSchemaAdmin + missing + "/", "{}", 404, "not found"},
      {"DELETE", kSchemaAdmin + missing + "/", "", 404, "not found"},
      {"POST", kSchemaAdmin + missing + "/publish/", "", 404, "not found"},
      {"PUT", kSchemaAdmin + veris + "/", R"({"name":"v"})", 409, catalog_owned},
      {"DELETE", kSchemaAdmin + veris + "/", "", 409, catalog_owned},
      {"POST", kSchemaAdmin + veris + "/publish/", "", 200, ""},
  };
  for (const auto& tc : cases) {
    probe::Reply r = s.Do(tc.method, tc.path, h, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << " " << tc.body << ": " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error) << tc.method << " " << tc.path;
    }
  }
  // The refused POST with a "nodes" object in place of a list used the name 'x', so a count of 0
  // shows that the refusal stored nothing.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM community_graph_schemas WHERE name = 'x'"), "0");

  // Definitions that parse are stored as given: validating them is for the
  // tenant that adopts the schema, so a type named like a base type, or one
  // without a name, is kept, listed and readable.
  const json base_named = {{"nodes", {{{"name", "hbi"}}}}, {"edges", json::array()}};
  probe::Reply ext = s.Do("POST", kSchemaAdmin, h, json{{"name", "Extended"}, {"type_definitions", base_named}}.dump());
  ASSERT_EQ(ext.status, 201) << ext.body;
  const std::string ext_id = json::parse(ext.body)["id"];
  EXPECT_EQ(json::parse(ext.body)["type_definitions"]["nodes"][0]["name"], "hbi") << ext.body;
  EXPECT_EQ(json::parse(s.Do("GET", kSchemaAdmin, h).body).size(), 12u);
  // The new definitions replace the old ones whole: index 0 now holds the unnamed type, where
  // "hbi" was before.
  probe::Reply unnamed = s.Do("PUT", kSchemaAdmin + ext_id + "/", h,
                              R"({"type_definitions":{"nodes":[{"name":""}],"edges":[]}})");
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_EQ(json::parse(unnamed.body)["type_definitions"]["nodes"][0]["name"], "") << unnamed.body;
  EXPECT_EQ(s.Do("DELETE", kSchemaAdmin + ext_id + "/", h).status, 204);

  EXPECT_EQ(s.Do("DELETE", kSchemaAdmin + id + "/", h).status, 204);
  EXPECT_EQ(s.Do("GET", kSchemaAdmin + id + "/", h).status, 404);
  probe::Reply anon = s.Do("GET", kSchemaAdmin, {});
  EXPECT_EQ(anon.status, 401);
}

// Each step feeds the next: the seeded row is published, adopting it yields a schema version for
// the tenant, and that version is published before the first node is posted. The steps use ASSERT
// because the graph checks mean nothing without them.
TEST_P(CommunitySchemasE2E, AdoptedStixTypesAreAcceptedAndRefusedByTheGraph) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  const std::string stix = s.Sql("SELECT id FROM community_graph_schemas WHERE name = 'STIX 2.1'");
  ASSERT_EQ(s.Do("POST", kSchemaAdmin + stix + "/publish/", h).status, 200);
  probe::Reply adopt = s.Do("POST", "/api/v1/graph/schema/versions/adopt-community", h,
                            json{{"community_schema_id", stix}}.dump());
  ASSERT_EQ(adopt.status, 201) << adopt.body;
  const std::string version = json::parse(adopt.body)["id"];
  ASSERT_EQ(s.Do("POST", "/api/v1/graph/schema/versions/" + version + "/publish", h).status, 200);

  auto node = [&](const json& body) { return s.Do("POST", "/api/v1/graph/nodes", h, body.dump()); };
  probe::Reply actor = node({{"type_name", "threat_actor"}, {"properties", {{"name", "APT-x"}}}});
  ASSERT_EQ(actor.status, 201) << actor.body;
  probe::Reply malware =
      node({{"type_name", "malware"}, {"properties", {{"name", "m"}, {"malware_types", "ransomware"}}}});
  ASSERT_EQ(malware.status, 201) << malware.body;
  probe::Reply identity =
      node({{"type_name", "identity"}, {"properties", {{"name", "i"}, {"identity_class", "group"}}}});
  ASSERT_EQ(identity.status, 201) << identity.body;
  const std::string a = json::parse(actor.body)["id"], m = json::parse(malware.body)["id"],
                    i = json::parse(identity.body)["id"];

  // Each refused body differs from an accepted one above in a single point: no name, a
  // malware_types value outside the permitted ones, no identity_class. The 400 can therefore be
  // put down to that rule.
  EXPECT_EQ(node({{"type_name", "malware"}, {"properties", {{"malware_types", "ransomware"}}}}).status, 400);
  EXPECT_EQ(node({{"type_name", "malware"}, {"properties", {{"name", "m"}, {"malware_types", "nope"}}}}).status,
            400);
  EXPECT_EQ(node({{"type_name", "identity"}, {"properties", {{"name", "i"}}}}).status, 400);

  auto edge = [&](const std::string& type, const std::string& from, const std::string& to) {
    return s.Do("POST", "/api/v1/graph/edges", h,
                json{{"type_name", type}, {"from_node_id", from}, {"to_node_id", to}}.dump());
  };
  // The two accepted edges start at the threat actor, one ending at the malware and one at the
  // identity. The refused edge keeps the type "uses" and the malware as its target and changes
  // just the source.
  probe::Reply uses = edge("uses", a, m);
  EXPECT_EQ(uses.status, 201) << uses.body;
  EXPECT_EQ(edge("targets", a, i).status, 201);
  probe::Reply wrong = edge("uses", i, m);  // identity is no source of "uses"
  // Any 4xx will do: the refusal has to be a client error and not a server failure, but its exact
  // code is left open.
  EXPECT_GE(wrong.status, 400) << wrong.body;
  EXPECT_LT(wrong.status, 500) << wrong.body;
}

INSTANTIATE_TEST_SUITE_P(Backends, CommunitySchemasE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
