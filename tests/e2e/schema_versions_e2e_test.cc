// Schema versions against the real nqdb: the draft, publish and rollback
// lifecycle with its refusals, and concurrent publications that must leave
// exactly one active version.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;

class SchemaVersionsE2E : public BackendTest {};

TEST_P(SchemaVersionsE2E, LifecycleAndRefusals) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  const std::string base = "/api/v1/graph/schema/versions";
  EXPECT_EQ(s.Do("GET", base, h).body, "[]");

  auto create = [&](const std::string& label) { return s.Do("POST", base, h, json{{"version", label}}.dump()); };
  probe::Reply a = create("1.0.0");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string v1 = json::parse(a.body)["id"];
  EXPECT_EQ(json::parse(a.body)["schema_status"], "draft");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", base, R"({"version":"1.0.0"})", 409, "version already exists"},
      {"POST", base, R"({"version":""})", 400, "version is required"},
      {"POST", base, R"({"version":"x","extra":1})", 400,
       "unknown field \"extra\" — this endpoint does not accept it; it would previously have been ignored silently"},
      {"GET", base + "/adopt-community", "", 400, "invalid id"},
      {"GET", base + "/00000000-0000-4000-8000-000000000001", "", 404, "not found"},
      {"PUT", base + "/" + v1 + "/type-definitions", R"({"type_definitions":null})", 400,
       "type_definitions is required"},
      {"PUT", base + "/" + v1 + "/type-definitions", R"({"type_definitions":{"nodes":{}}})", 422,
       "invalid type definitions"},
      {"POST", base + "/" + v1 + "/rollback", "", 422, "only archived versions can be rolled back to"},
      {"POST", base + "/adopt-community", R"({"community_schema_id":"nope"})", 400, "invalid community_schema_id"},
      {"POST", base + "/adopt-community", R"({"community_schema_id":"00000000-0000-4000-8000-000000000001"})", 404,
       "community schema not found"},
  };
  for (const auto& tc : cases) {
    probe::Reply r = s.Do(tc.method, tc.path, h, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << ": " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error) << tc.method << " " << tc.path;
  }
  probe::Reply bad = s.Do("PUT", base + "/" + v1 + "/type-definitions", h, R"({"type_definitions":{"nodes":{}}})");
  EXPECT_EQ(json::parse(bad.body)["details"].get<std::string>().rfind("parsing type_definitions: ", 0), 0u) << bad.body;

  ASSERT_EQ(s.Do("PUT", base + "/" + v1 + "/type-definitions", h, R"({"type_definitions":{}})").status, 200);
  probe::Reply pub = s.Do("POST", base + "/" + v1 + "/publish", h);
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_EQ(json::parse(pub.body)["schema_status"], "active");
  const std::string first_published = json::parse(pub.body)["published_at"];
  EXPECT_EQ(ErrorText(s.Do("POST", base + "/" + v1 + "/publish", h)), "only draft versions can be published");
  EXPECT_EQ(ErrorText(s.Do("PUT", base + "/" + v1 + "/type-definitions", h, R"({"type_definitions":{}})")),
            "only draft versions can be edited");

  const std::string v2 = json::parse(create("2.0.0").body)["id"];
  ASSERT_EQ(s.Do("POST", base + "/" + v2 + "/publish", h).status, 200);
  probe::Reply back = s.Do("POST", base + "/" + v1 + "/rollback", h);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json::parse(back.body)["published_at"], first_published);
  EXPECT_EQ(json::parse(s.Do("GET", base + "/" + v2, h).body)["schema_status"], "archived");
}

// Every answer writes the version as the record's JSON form: its fields in
// declaration order, empty ones left out (published_at always present), then
// the edges.
TEST_P(SchemaVersionsE2E, AnswersWriteTheVersionInDeclarationOrder) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  const std::string base = "/api/v1/graph/schema/versions";
  using Order = std::vector<std::string>;
  const Order draft = {"id", "created_at", "updated_at", "tlp", "version", "schema_status", "published_at", "edges"};
  const Order with_types = {"id",          "created_at",       "updated_at",   "tlp", "version",
                            "schema_status", "type_definitions", "published_at", "edges"};

  probe::Reply made = s.Do("POST", base, h, R"({"version":"1.0.0"})");
  EXPECT_EQ(KeyOrder(made), draft) << made.body;
  const std::string id = json::parse(made.body)["id"];
  EXPECT_EQ(KeyOrder(s.Do("GET", base + "/" + id, h)), draft);
  EXPECT_EQ(KeyOrder(s.Do("PUT", base + "/" + id + "/type-definitions", h,
                      R"({"type_definitions":{"nodes":[{"name":"widget","properties":[]}]}})")),
            with_types);
  probe::Reply pub = s.Do("POST", base + "/" + id + "/publish", h);
  EXPECT_EQ(KeyOrder(pub), with_types) << pub.body;
  EXPECT_EQ(json::parse(pub.body)["edges"], json::object());
  const std::string other = json::parse(s.Do("POST", base, h, R"({"version":"2.0.0"})").body)["id"];
  ASSERT_EQ(s.Do("POST", base + "/" + other + "/publish", h).status, 200);
  EXPECT_EQ(KeyOrder(s.Do("POST", base + "/" + id + "/rollback", h)), with_types);
  probe::Reply list = s.Do("GET", base, h);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto rows = nlohmann::ordered_json::parse(list.body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(KeyOrder(rows[0]), draft);  // 2.0.0, newest, declares nothing
  EXPECT_EQ(KeyOrder(rows[1]), with_types);

  // Community schemas: the record's fields in declaration order, then edges.
  s.Sql("UPDATE community_graph_schemas SET published = (1=1) WHERE name = 'VERIS'");
  probe::Reply community = s.Do("GET", "/api/v1/graph/schema/community", h);
  ASSERT_EQ(community.status, 200) << community.body;
  const auto listed = nlohmann::ordered_json::parse(community.body);
  ASSERT_EQ(listed.size(), 1u) << community.body;
  const Order declared = {"id",        "created_at", "updated_at",       "name",      "description", "type_definitions",
                          "published", "origin",     "catalog_id", "catalog_revision", "signature", "edges"};
  const Order got = KeyOrder(listed[0]);
  Order expected;
  for (const auto& k : declared) {
    if (std::find(got.begin(), got.end(), k) != got.end()) expected.push_back(k);
  }
  EXPECT_EQ(got, expected);
  for (const char* k : {"id", "name", "type_definitions", "published", "edges"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), k), got.end()) << k;
  }
  EXPECT_EQ(KeyOrder(s.Do("POST", base + "/adopt-community", h,
                          json{{"community_schema_id", listed[0]["id"]}}.dump())),
            with_types);
}

// Publications of several drafts at once: each one archives the one before,
// so exactly one version ends active and the schema points at it.
TEST_P(SchemaVersionsE2E, ConcurrentPublicationsLeaveOneActiveVersion) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  const std::string base = "/api/v1/graph/schema/versions";
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    probe::Reply r = s.Do("POST", base, h, json{{"version", "0." + std::to_string(i) + ".0"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(json::parse(r.body)["id"]);
  }
  std::vector<int> statuses(ids.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { statuses[i] = s.Do("POST", base + "/" + ids[i] + "/publish", h).status; });
  }
  for (auto& t : threads) t.join();
  for (int st : statuses) EXPECT_EQ(st, 200);
  json all = json::parse(s.Do("GET", base, h).body);
  int active = 0;
  for (const auto& v : all) active += v["schema_status"] == "active";
  EXPECT_EQ(active, 1) << all.dump();
  EXPECT_EQ(s.Sql("SELECT count(*) FROM graph_schemas"), "1");
  EXPECT_EQ(s.Sql("SELECT count(*) FROM graph_schemas s JOIN graph_schema_versions v ON v.id = "
                  "s.graph_schema_active_version WHERE v.schema_status = 'active'"),
            "1");
}

INSTANTIATE_TEST_SUITE_P(Backends, SchemaVersionsE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
