// Who may do what in a consortium, against the real nqdb on each database:
// the platform administrator that start-up seeds (public consortia, their
// discovery, joining and approval).
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace nq::e2e::rights {
namespace {

using nlohmann::json;

const std::string kT0 = "'2026-01-01T00:00:00Z'";
const std::string kBeta = "00000000-0000-4000-8000-0000000000b0";

void Exec(const BackendServer& s, const std::string& sql) {
  const std::string out = s.Sql(sql);
  EXPECT_TRUE(out.empty() || out.rfind("INSERT", 0) == 0 || out.rfind("UPDATE", 0) == 0) << sql << ": " << out;
}

std::string TenantOf(const BackendServer& s, const std::string& email = kAdminEmail) {
  return s.Sql("SELECT user_tenant FROM users WHERE email = '" + email + "'");
}

void AddTenant(const BackendServer& s, const std::string& id, const std::string& name) {
  Exec(s, "INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + id + "', " + kT0 + ", " + kT0 + ", '" +
              name + "')");
}

// An organisation administrator of `tenant`, signed in.
probe::Headers OrgAdmin(const BackendServer& s, const std::string& id, const std::string& email,
                        const std::string& tenant) {
  AddOperator(s, id, email, tenant);
  Exec(s, "UPDATE users SET org_role = 'org_admin' WHERE email = '" + email + "'");
  return SignIn(s, email);
}

json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

probe::Reply Api(const BackendServer& s, const probe::Headers& h, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  return s.Do(method, "/api/v1" + path, h, body);
}

class PlatformAdminE2E : public BackendTest {};

// The administrator made at start-up with --platform-tenant holds a platform
// grant through the assignment's own user edge; that grant is what counts.
TEST_P(PlatformAdminE2E, SeededAdministratorOpensPublicConsortia) {
  BackendServer s(GetParam(), {"--test", "--platform-tenant", "platform"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  EXPECT_EQ(s.Sql("SELECT count(*) FROM role_assignments WHERE user_role_assignments IS NOT NULL"), "0");
  const probe::Headers admin = SignIn(s);
  AddTenant(s, kBeta, "Beta");
  const probe::Headers beta = OrgAdmin(s, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kBeta);

  probe::Reply open = Api(s, admin, "POST", "/consortium/", R"({"name":"Open","visibility":"public_auto_join"})");
  ASSERT_EQ(open.status, 201) << open.body;
  probe::Reply asked = Api(s, admin, "POST", "/consortium/", R"({"name":"Asked","visibility":"public"})");
  ASSERT_EQ(asked.status, 201) << asked.body;
  probe::Reply later = Api(s, admin, "POST", "/consortium/", R"({"name":"Later"})");
  ASSERT_EQ(later.status, 201) << later.body;
  const std::string open_id = Body(open)["id"], asked_id = Body(asked)["id"], later_id = Body(later)["id"];
  probe::Reply promoted = Api(s, admin, "PUT", "/consortium/" + later_id + "/visibility/", R"({"visibility":"public"})");
  EXPECT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(Body(promoted)["visibility"], "public");
  // The /admin group admits the same grant.
  EXPECT_EQ(Api(s, admin, "GET", "/admin/security-events/").status, 200);

  // Another organisation finds all three, joins one at once and asks to join another.
  probe::Reply found = Api(s, beta, "GET", "/consortium/discover/");
  ASSERT_EQ(found.status, 200) << found.body;
  std::vector<std::string> ids;
  for (const auto& row : Body(found)) ids.push_back(row.value("id", ""));
  for (const std::string& id : {open_id, asked_id, later_id}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " in " << found.body;
  }
  EXPECT_EQ(Api(s, beta, "POST", "/consortium/" + open_id + "/join/").status, 200);
  probe::Reply request = Api(s, beta, "POST", "/consortium/" + asked_id + "/join/");
  ASSERT_EQ(request.status, 202) << request.body;
  probe::Reply approved = Api(s, admin, "POST", "/consortium/" + asked_id + "/members/" +
                                                    Body(request)["id"].get<std::string>() + "/approve/");
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(Api(s, beta, "GET", "/consortium/" + asked_id + "/").status, 200);

  // An organisation administrator without the grant still may not.
  EXPECT_EQ(ErrorText(Api(s, beta, "POST", "/consortium/", R"({"name":"x","visibility":"public"})")),
            "only platform admins can create public consortiums");
}

INSTANTIATE_TEST_SUITE_P(Backends, PlatformAdminE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e::rights
