// Invitations, sign-up, password reset and the logo upload against the real
// nqdb, with the mail provider replaced by a recorder on loopback.
#include "../orgmedia/test_images.h"
#include "e2e_session.h"
#include "fake_mail_server.h"
#include "org_e2e_helpers.h"

#include <nlohmann/json.hpp>

#include <regex>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Each test starts its own server on the backend named by GetParam(), drives it over HTTP and then
// reads the tables with SQL. Nothing is shared between tests, but the steps inside one test build
// on each other: later ones reuse users, tenants and tokens made by earlier ones, so their order
// matters.
class InvitationsE2E : public BackendTest {};

// Signs up with the address doubling as user name and returns the parsed reply. The token is sent
// even when empty, which is how the tests ask for a sign-up without invitation. A status other
// than `want` is recorded as a failure but does not stop the test.
json Register(const BackendServer& s, const std::string& email, const std::string& token,
              const std::string& company = "", int want = 201) {
  json body{{"email", email}, {"username", email}, {"password", "Sign-Up-Pass-1"}, {"invite_token", token}};
  if (!company.empty()) body["company_name"] = company;
  probe::Reply r = s.Do("POST", "/api/v1/register/", {{"Content-Type", "application/json"}}, body.dump());
  EXPECT_EQ(r.status, want) << email << " " << r.body;
  // A reply without the expected key reads as null through the non-const operator[], so the
  // caller's comparison fails.
  return json::parse(r.body, nullptr, false);
}

TEST_P(InvitationsE2E, SignUpByInvitationForEachRoleTemplate) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  Org org(s);
  org.AddMember("root@corp.example", "admin", "", "red");
  const probe::Headers root = org.Session("root@corp.example", kMemberPassword);
  // The tenant of the first administrator; invited admins and team members are expected to land in
  // it.
  const std::string home = s.Sql("SELECT user_tenant FROM users WHERE email='ops@example.com'");
  // Without a public URL the links lead back to the address the request reached, port included.
  const std::string links = "http://127.0.0.1:" + std::to_string(s.port()) + "/invite/?token=";
  // The checks inside are EXPECT because ASSERT returns void and cannot be used in a lambda that
  // returns a value.
  auto invite = [&](const std::string& email, const std::string& tmpl, const json& subs) {
    probe::Reply r = s.Do("POST", "/api/v1/invite/", root,
                          json{{"invitee_email", email}, {"role_template", tmpl}, {"sub_roles", subs}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j["email_sent"], false);  // mail is off
    EXPECT_FALSE(j.contains("email_error"));
    EXPECT_EQ(j.value("link", ""), links + j.value("token", "")) << j;
    return j;
  };

  // The empty entry and the repeat are dropped, so three sub-roles come back as one.
  json op = invite("boss@acme.example", "operator", {"cluster_admin", "", "cluster_admin"});
  EXPECT_EQ(op["sub_roles"], json({"cluster_admin"}));
  // With the admin template an unknown sub-role is ignored and comes back as null; with the
  // operator template the same kind of entry is refused further down.
  json adm = invite("second@corp.example", "admin", {"bogus"});
  EXPECT_TRUE(adm["sub_roles"].is_null());
  // json::array() sends []; a plain {} would build a null instead.
  json researcher = invite("hunter@gmail.com", "researcher", json::array());
  // This route has its own field names (email, invite_token, invite_link) and takes no role
  // template, but its link must have the same form.
  probe::Reply team = s.Do("POST", "/api/v1/org/members/invite/", root,
                           R"({"email":"team@corp.example","sub_roles":["graph_admin","org_admin"]})");
  ASSERT_EQ(team.status, 201) << team.body;
  const std::string team_token = json::parse(team.body)["invite_token"];
  EXPECT_EQ(json::parse(team.body)["invite_link"], links + team_token);

  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/invite/", root,
                           R"({"invitee_email":"x@corp.example","role_template":"operator","sub_roles":["nope"]})")),
            "unknown sub_role: nope");
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/invite/", root, R"({"invitee_email":"x@corp.example"})")),
            "invitee_email and role_template are required");

  // The preview shows what the invitation offers; a made-up token does not exist.
  probe::Reply peek = s.Do("GET", "/api/v1/invite/" + op["token"].get<std::string>() + "/");
  ASSERT_EQ(peek.status, 200) << peek.body;
  EXPECT_EQ(json::parse(peek.body)["role_template"], "operator");
  // The made-up token is 64 hex digits, the same shape TokenIn looks for in a mailed link, so it
  // is refused for being unknown and not for its form.
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/invite/" + std::string(64, 'a') + "/")), "invite not found or expired");

  // Another address may not use the invitation; nothing is written.
  json wrong = Register(s, "other@acme.example", op["token"], "Acme", 403);
  EXPECT_EQ(wrong["error"], "this invite was sent to a different email address");

  // The token still works after the refused attempt above. The address matches the invitation
  // despite its capitals and is stored as typed, which is why the queries below look for BOSS@.
  // The company name loses its surrounding spaces.
  json boss = Register(s, "BOSS@acme.example", op["token"], "  Acme  ");
  EXPECT_EQ(boss["role_type"], "operator");
  EXPECT_EQ(boss["org_role"], "org_admin");
  EXPECT_EQ(boss["tlp"], "red");
  EXPECT_EQ(boss.count("password"), 0u);
  EXPECT_EQ(s.Sql("SELECT name FROM tenants WHERE id=(SELECT user_tenant FROM users WHERE email='BOSS@acme.example')"),
            "Acme");
  // There is no filter on the user, so a single "rwa" also shows that the repeated sub-role
  // produced one row.
  EXPECT_EQ(s.Sql("SELECT permission FROM role_assignments WHERE scope_type='cluster_admin'"), "rwa");
  // Right address, spent token: a 400, unlike the 403 for a wrong address.
  EXPECT_EQ(Register(s, "BOSS@acme.example", op["token"], "Acme", 400)["error"], "invite token is invalid or expired");

  json second = Register(s, "second@corp.example", adm["token"]);
  EXPECT_EQ(second["role_type"], "admin");
  EXPECT_EQ(s.Sql("SELECT user_tenant FROM users WHERE email='second@corp.example'"), home);

  // No company is given and none is created: a researcher joins the shared bounty tenant.
  Register(s, "hunter@gmail.com", researcher["token"]);
  EXPECT_EQ(s.Sql("SELECT name FROM tenants WHERE id=(SELECT user_tenant FROM users WHERE email='hunter@gmail.com')"),
            "nqx-bounty");

  json member = Register(s, "team@corp.example", team_token);
  EXPECT_EQ(member["role_type"], "operator");
  EXPECT_EQ(member["org_role"], "org_admin");
  // graph_admin becomes an assignment on the tenant's graph, credited to the inviter and not to
  // the new member.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM role_assignments WHERE scope_type='graph' AND scope_id='" + home +
                  "' AND role_assignment_created_by=(SELECT id FROM users WHERE email='root@corp.example')"),
            "1");

  // A failed acceptance leaves no tenant behind: the user name is taken.
  json late = invite("late@lateco.example", "operator", json::array());
  probe::Reply dup = s.Do("POST", "/api/v1/register/", {{"Content-Type", "application/json"}},
                          json{{"email", "late@lateco.example"}, {"username", "hunter@gmail.com"},
                               {"password", "Sign-Up-Pass-1"}, {"invite_token", late["token"]}}.dump());
  EXPECT_EQ(dup.status, 409) << dup.body;
  // Without a company name the tenant would be named after the address's domain, so that is the
  // name to look for. The sign-up that follows shows the failed attempt did not use up the token.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM tenants WHERE name='lateco.example'"), "0");
  Register(s, "late@lateco.example", late["token"]);
}

TEST_P(InvitationsE2E, SignUpWithoutInvitationJoinsOnlyDomainTenants) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  json a = Register(s, "a@newco.example", "");
  EXPECT_EQ(a["role_type"], "researcher");
  // The second address of the domain joins the tenant the first one created, and the company name
  // it sends has no effect.
  Register(s, "b@newco.example", "", "Ignored Inc");
  EXPECT_EQ(s.Sql("SELECT count(*) FROM users WHERE user_tenant=(SELECT id FROM tenants WHERE name='newco.example')"),
            "2");
  // Domains are compared with their case: the capitals make a tenant of their own.
  Register(s, "c@NEWCO.example", "");
  EXPECT_EQ(s.Sql("SELECT count(*) FROM tenants WHERE name='NEWCO.example'"), "1");

  // A tenant not made by sign-up for its domain is never joined by domain.
  EXPECT_EQ(Register(s, "x@nqx-bounty", "", "", 403)["error"],
            "this organisation does not accept sign-ups by email domain \u2014 ask for an invitation");
  // The tenant was made by sign-up, but for newco.example. Carrying a name that equals the new
  // domain is not enough to be joined by it.
  s.Sql("UPDATE tenants SET name='renamed.example' WHERE name='newco.example'");
  Register(s, "d@renamed.example", "", "", 403);

  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"email", "e@x.example"}, {"password", "12345678"}}, 400, "email, username, and password are required"},
      {{{"email", "e@x.example"}, {"username", "e"}, {"password", "1234567"}}, 400,
       "password must be at least 8 characters"},
      {{{"email", "e@x.example"}, {"username", "e"}, {"password", std::string(73, 'p')}}, 500, "failed to hash password"},
      {{{"email", "a@newco2.example"}, {"username", "a@newco.example"}, {"password", "12345678"}}, 409,
       "email or username already taken"},
  };
  for (const auto& tc : cases) {
    probe::Reply r = s.Do("POST", "/api/v1/register/", {{"Content-Type", "application/json"}}, tc.body.dump());
    EXPECT_EQ(r.status, tc.status) << tc.body.dump() << " " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error);
  }
}

// Returns the 64 hex digits after the marker in the mail's html, or an empty string when the body
// is not a JSON object or nothing matches. The marker is regex text, so callers must escape its
// question mark.
std::string TokenIn(const std::string& mail_body, const std::string& marker) {
  json m = json::parse(mail_body, nullptr, false);
  std::string html = m.is_object() ? m.value("html", "") : "";
  std::smatch got;
  if (!std::regex_search(html, got, std::regex(marker + "([0-9a-f]{64})"))) return "";
  return got[1];
}

TEST_P(InvitationsE2E, PasswordResetByMailedLinkAndInvitationMail) {
  // Declared before the server so that it is destroyed after it.
  FakeMailServer mail;
  BackendServer s(GetParam(), {"--test", "--platform-tenant", "platform", "--public-url", "http://nq.example"},
                  {{"NQDB_RESEND_BASE_URL", mail.URL()}});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  Org org(s);
  const probe::Headers admin = org.Session(kAdminEmail, kAdminPassword);
  // This key turns mail on; every mail counted below depends on it, hence the ASSERT.
  ASSERT_EQ(s.Do("PUT", "/api/v1/admin/config/", admin, R"({"resend_api_key":"re_test_key"})").status, 200);

  const std::string answer = R"({"message":"if an account with that email exists, a reset link has been sent"})";
  const probe::Headers js = {{"Content-Type", "application/json"}};
  // An address differing only in case gets the same answer as a known one, but no mail is sent.
  EXPECT_EQ(s.Do("POST", "/api/v1/forgot-password/", js, R"({"email":"OPS@example.com"})").body, answer);
  EXPECT_EQ(mail.Bodies().size(), 0u);
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/forgot-password/", js, R"({"mail":"x"})")), "email is required");

  // Two requests: only the second link works.
  ASSERT_EQ(s.Do("POST", "/api/v1/forgot-password/", js, R"({"email":"ops@example.com"})").body, answer);
  ASSERT_EQ(s.Do("POST", "/api/v1/forgot-password/", js, R"({"email":"ops@example.com"})").body, answer);
  ASSERT_EQ(mail.Bodies().size(), 2u);
  const std::string first = TokenIn(mail.Bodies()[0], "reset-password\\?token=");
  const std::string token = TokenIn(mail.Bodies()[1], "reset-password\\?token=");
  ASSERT_EQ(token.size(), 64u) << mail.Bodies()[1];
  EXPECT_EQ(s.Do("GET", "/api/v1/reset-password/" + first + "/").status, 404);
  probe::Reply valid = s.Do("GET", "/api/v1/reset-password/" + token + "/");
  EXPECT_EQ(valid.body, R"({"message":"valid token","email":"ops@example.com"})");

  // The refused password does not spend the token: the next request uses it successfully, and only
  // the one after that gets 404.
  EXPECT_EQ(ErrorText(s.Do("PUT", "/api/v1/reset-password/", js,
                           json{{"token", token}, {"new_password", "short77"}}.dump())),
            "password must be at least 8 characters");
  probe::Reply reset = s.Do("PUT", "/api/v1/reset-password/", js, json{{"token", token}, {"new_password", "New-Pass-42"}}.dump());
  EXPECT_EQ(reset.body, R"({"message":"password updated"})");
  EXPECT_EQ(s.Do("PUT", "/api/v1/reset-password/", js, json{{"token", token}, {"new_password", "New-Pass-43"}}.dump()).status,
            404);
  // The old session and refresh tokens are gone; the new password signs in.
  EXPECT_EQ(s.Do("GET", "/api/v1/org/", admin).status, 401);
  // Counts tokens whose revocation time is still the early placeholder, so 0 means none is live.
  // It is asked before the new sign-in, which could add one.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM refresh_tokens WHERE revoked_at < '1970-01-01'"), "0");
  const probe::Headers again = org.Session(kAdminEmail, "New-Pass-42");
  EXPECT_EQ(s.Sql("SELECT payload FROM audit_logs WHERE resource_type='Password'"), "password reset via email link");

  // The invitation mail goes out and carries the link.
  probe::Reply inv = s.Do("POST", "/api/v1/invite/", again,
                          R"({"invitee_email":"friend@gmail.com","role_template":"researcher"})");
  ASSERT_EQ(inv.status, 201) << inv.body;
  EXPECT_EQ(json::parse(inv.body)["email_sent"], true);
  EXPECT_EQ(json::parse(inv.body)["link"], "http://nq.example/invite/?token=" + json::parse(inv.body)["token"].get<std::string>());
  ASSERT_EQ(mail.Bodies().size(), 3u);
  json sent = json::parse(mail.Bodies()[2]);
  EXPECT_EQ(sent["subject"], "Welcome to the Norquill Exchange");
  EXPECT_EQ(TokenIn(mail.Bodies()[2], "invite/\\?token="), json::parse(inv.body)["token"]);
}

TEST_P(InvitationsE2E, LogoUploadOfPNGAndJPEG) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  Org org(s);
  const probe::Headers admin = org.Session(kAdminEmail, kAdminPassword);
  const std::string tenant = s.Sql("SELECT user_tenant FROM users WHERE email='ops@example.com'");
  // Builds the multipart body by hand so that a case can declare one type and send bytes of
  // another. The session value is taken from the first of the admin headers, which must stay the
  // session header.
  auto upload = [&](const std::string& type, const std::string& bytes) {
    const std::string b = "nqboundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logo\"\r\n";
    if (!type.empty()) body += "Content-Type: " + type + "\r\n";
    body += "\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return s.Do("POST", "/api/v1/org/logo/",
                {{"sessionid", admin[0].second}, {"Content-Type", "multipart/form-data; boundary=" + b}}, body);
  };
  // 2 x 2 pixels of 4 bytes each make the 16 bytes.
  const std::string png = orgmedia::testing::MakePNG(2, 2, std::vector<uint8_t>(16, 200));
  // The declared type is accepted despite its capitals and parameter.
  probe::Reply r = upload("IMAGE/PNG; charset=x", png);
  ASSERT_EQ(r.status, 201) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["logo_url"], "/uploads/orgs/" + tenant + "/logo.png");
  EXPECT_EQ(j["size_bytes"], png.size());

  const std::string jpeg = orgmedia::testing::MakeJPEG(8, 8, 10, 20, 30, "a comment");
  r = upload("image/jpeg", jpeg);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body)["content_type"], "image/jpeg");
  EXPECT_EQ(s.Sql("SELECT logo_url FROM tenants WHERE id='" + tenant + "'"), "/uploads/orgs/" + tenant + "/logo.jpg");
  // The JPEG changed the tenant's logo_url, yet the earlier PNG is still served.
  EXPECT_EQ(s.Do("GET", "/uploads/orgs/" + tenant + "/logo.png").status, 200);

  struct Case {
    std::string type, bytes;
    int status;
    std::string prefix;
  } cases[] = {
      {"image/jpeg", png, 400, "magic bytes do not match declared content type: declared=image/jpeg sniffed=image/png"},
      {"image/gif", "GIF89a....", 400, "unsupported content type"},
      {"image/png", orgmedia::testing::PNGHeaderOnly(9000, 9000), 400, "could not decode image"},
      {"image/png", std::string(5242881, 'x'), 413, "file too large; limit is 5242880 bytes"},
      {"image/png", "", 400, "uploaded file is empty"},
  };
  // 5242881 bytes is one over the limit, and since those bytes are no PNG, the 413 shows that size
  // is judged before content.
  for (const auto& tc : cases) {
    probe::Reply bad = upload(tc.type, tc.bytes);
    EXPECT_EQ(bad.status, tc.status) << tc.prefix << " " << bad.body;
    // rfind at position 0 tests for a prefix, so a message may go on with details.
    EXPECT_EQ(ErrorText(bad).rfind(tc.prefix, 0), 0u) << ErrorText(bad);
  }
  org.AddMember("res@corp.example", "researcher", "", "white");
  const probe::Headers researcher = org.Session("res@corp.example", kMemberPassword);
  // The body is not even multipart, so this answer shows the role is checked before the upload is
  // read.
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/org/logo/", researcher, "x")), "org admin role required");
}

INSTANTIATE_TEST_SUITE_P(Backends, InvitationsE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
