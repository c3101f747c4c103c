// Saved queries against the real nqdb: the owner's create, read, update and
// delete; what a member of the tenant, a user of another tenant and API keys
// with and without a creator may do; and the refusals with their texts.
#include "../pg_required.h"
#include "e2e_session.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

const std::string kBase = "/api/v1/graph/queries";
const std::string kNow = "'2026-01-01T00:00:00Z'";
const std::string kMember = "00000000-0000-4000-8000-0000000000b1";
const std::string kOtherTenant = "00000000-0000-4000-8000-0000000000a2";
const std::string kStranger = "00000000-0000-4000-8000-0000000000b2";

class SavedQueriesE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!BackendServer::Available(GetParam())) NQ_SKIP_WITHOUT_PG();
  }
  // A session for the administrator, one for a member of its tenant and one
  // for a user of another tenant.
  static void AddUsers(const BackendServer& s) {
    AddOperator(s, kMember, "member@example.com");
    const std::string out = s.Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + kOtherTenant +
                                  "', " + kNow + ", " + kNow + ", 'other')");
    EXPECT_TRUE(out.empty() || out.rfind("INSERT", 0) == 0) << out;
    AddOperator(s, kStranger, "stranger@example.com", kOtherTenant);
  }
};

TEST_P(SavedQueriesE2E, OwnerMemberAndOtherTenant) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  AddUsers(s);
  const auto owner = SignIn(s), member = SignIn(s, "member@example.com"),
             stranger = SignIn(s, "stranger@example.com");
  EXPECT_EQ(s.Do("GET", kBase, owner).body, "[]");

  // The text is kept exactly as sent; only a mutation document is a "mutation".
  struct Saved {
    std::string query, kind;
  } saved[] = {
      {"  hbi.value = \"a\"  ", "query"},
      {"delete hbi.value = \"x\"", "query"},
      {"path from hbi.v = \"a\" to nbi.v = \"b\" depth <= 4", "query"},
      {"mutation { hbi.value = \"n\" }", "mutation"},
  };
  std::vector<std::string> ids;
  for (const auto& sv : saved) {
    probe::Reply r = s.Do("POST", kBase, owner, json{{"name", " "}, {"query", sv.query}}.dump());
    ASSERT_EQ(r.status, 201) << sv.query << ": " << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["query"], sv.query);
    EXPECT_EQ(j["kind"], sv.kind) << sv.query;
    EXPECT_EQ(j["name"], " ");
    EXPECT_EQ(j["edges"], json::object());
    EXPECT_FALSE(j.contains("archived"));
    ids.push_back(j["id"]);
  }
  const std::string first = kBase + "/" + ids[0];

  // Members list (newest first) and read; the other tenant sees nothing.
  for (const auto* h : {&owner, &member}) {
    json all = json::parse(s.Do("GET", kBase, *h).body);
    ASSERT_EQ(all.size(), 4u) << all.dump();
    EXPECT_EQ(all[0]["id"], ids[3]);
    EXPECT_EQ(all[3]["id"], ids[0]);
    EXPECT_EQ(s.Do("GET", first, *h).status, 200);
  }
  EXPECT_EQ(s.Do("GET", kBase, stranger).body, "[]");

  Expect(s, stranger,
         {{"GET", first, "", 404, "not found"},
          {"PUT", first, R"({"name":"x"})", 404, "not found"},
          {"DELETE", first, "", 404, "not found"}},
         "other tenant");
  // The owner test comes before the query text is parsed.
  Expect(s, member,
         {{"PUT", first, R"({"name":"x"})", 403, "only the owner may update this query"},
          {"PUT", first, R"({"query":"hbi.value ="})", 403, "only the owner may update this query"},
          {"DELETE", first, "", 403, "only the owner may delete this query"}},
         "member");

  // PUT {} changes only updated_at; a new name keeps the text and kind.
  json before = json::parse(s.Do("GET", first, owner).body);
  probe::Reply same = s.Do("PUT", first, owner, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  json after = json::parse(same.body);
  EXPECT_EQ(after["query"], before["query"]);
  EXPECT_EQ(after["name"], before["name"]);
  EXPECT_EQ(after["created_at"], before["created_at"]);
  json renamed = json::parse(s.Do("PUT", first, owner, R"({"name":"renamed"})").body);
  EXPECT_EQ(renamed["name"], "renamed");
  EXPECT_EQ(renamed["query"], saved[0].query);
  EXPECT_EQ(renamed["kind"], "query");
  probe::Reply requery = s.Do("PUT", first, owner, R"({"query":"mutation { hbi.value = \"m\" }"})");
  ASSERT_EQ(requery.status, 200) << requery.body;
  EXPECT_EQ(json::parse(requery.body)["kind"], "mutation");
  EXPECT_EQ(json::parse(s.Do("GET", first, member).body)["name"], "renamed");

  EXPECT_EQ(s.Do("DELETE", first, owner).status, 204);
  Expect(s, owner, {{"GET", first, "", 404, "not found"}, {"DELETE", first, "", 404, "not found"}}, "owner");
  EXPECT_EQ(json::parse(s.Do("GET", kBase, owner).body).size(), 3u);
}

TEST_P(SavedQueriesE2E, RefusedRequestsStoreNothing) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  probe::Reply made = s.Do("POST", kBase, h, R"({"name":"a","query":"hbi"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string one = kBase + "/" + json::parse(made.body)["id"].get<std::string>();
  const std::string unknown =
      "unknown field \"shared\" \u2014 this endpoint does not accept it; it would previously have been ignored "
      "silently";
  Expect(s, h,
         {{"POST", kBase, "", 400, "invalid request body"},
          {"POST", kBase, "[1]", 400, "invalid request body"},
          {"POST", kBase, R"({"name":"a","query":"hbi","shared":true})", 400, unknown},
          {"POST", kBase, R"({"query":"hbi"})", 400, "name is required"},
          {"POST", kBase, R"({"name":"a"})", 400, "query is required"},
          {"GET", kBase + "/nope", "", 400, "invalid id"},
          {"PUT", kBase + "/nope", "not json", 400, "invalid id"},
          {"DELETE", kBase + "/nope", "", 400, "invalid id"},
          {"GET", kBase + "/00000000-0000-4000-8000-000000000001", "", 404, "not found"},
          {"PUT", kBase + "/00000000-0000-4000-8000-000000000001", "{}", 404, "not found"},
          {"PUT", one, R"({"extra":1})", 400,
           "unknown field \"extra\" \u2014 this endpoint does not accept it; it would previously have been ignored "
           "silently"}},
         "owner");

  // A text that does not parse: the parser's message and the offset of the end.
  for (const std::string& path : {kBase, one}) {
    const std::string method = path == kBase ? "POST" : "PUT";
    probe::Reply r = s.Do(method, path, h, R"({"name":"b","query":"hbi.value ="})");
    EXPECT_EQ(r.status, 400) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["offset"], 11) << r.body;
    EXPECT_NE(j["error"].get<std::string>().find("expected"), std::string::npos) << r.body;
    EXPECT_EQ(j["error"].get<std::string>().find("parse error"), std::string::npos) << r.body;
  }
  EXPECT_EQ(s.Sql("SELECT count(*) FROM saved_queries"), "1");
  EXPECT_EQ(s.Sql("SELECT query FROM saved_queries"), "hbi");
  EXPECT_EQ(ErrorText(s.Do("GET", kBase, {})), "not authenticated");
}

// An API key acts for its creator: what it saves the creator may later change
// in a session. A key without a creator saves queries nobody owns.
TEST_P(SavedQueriesE2E, APIKeysActForTheirCreator) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto session = SignIn(s);
  auto key = [&](const std::string& scopes) {
    probe::Reply r = s.Do("POST", "/api/v1/auth/api-keys/", session,
                          R"({"name":"k","scopes":)" + scopes + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    json k = json::parse(r.body);
    return std::pair<std::string, probe::Headers>{
        k["id"], {{"Authorization", "Basic " + probe::Base64(k["key_id"].get<std::string>() + ":" +
                                                              k["secret"].get<std::string>())},
                  {"Content-Type", "application/json"}}};
  };
  auto [reader_row, reader] = key(R"(["graph:read"])");
  auto [writer_row, writer] = key(R"(["graph:write","graph:read"])");
  Expect(s, reader,
         {{"POST", kBase, R"({"name":"a","query":"hbi"})", 403, "missing required scope: graph:write"},
          {"GET", kBase, "", 200, "[]"}},
         "read key");

  probe::Reply made = s.Do("POST", kBase, writer, R"({"name":"a","query":"hbi"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string mine = kBase + "/" + json::parse(made.body)["id"].get<std::string>();
  EXPECT_EQ(s.Do("PUT", mine, session, R"({"name":"b"})").status, 200);

  s.Sql("UPDATE api_keys SET api_key_created_by = NULL WHERE id = '" + writer_row + "'");
  probe::Reply orphan = s.Do("POST", kBase, writer, R"({"name":"c","query":"hbi"})");
  ASSERT_EQ(orphan.status, 201) << orphan.body;
  const std::string nobodys = kBase + "/" + json::parse(orphan.body)["id"].get<std::string>();
  EXPECT_EQ(s.Sql("SELECT count(*) FROM saved_queries WHERE saved_query_owner IS NULL"), "1");
  for (const probe::Headers* h : {&session, static_cast<const probe::Headers*>(&writer)}) {
    Expect(s, *h,
           {{"PUT", nobodys, "{}", 403, "only the owner may update this query"},
            {"DELETE", nobodys, "", 403, "only the owner may delete this query"}},
           "no owner");
  }
  EXPECT_EQ(s.Do("GET", nobodys, session).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Backends, SavedQueriesE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
