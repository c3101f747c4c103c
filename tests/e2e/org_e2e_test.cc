// The organisation routes against the real nqdb: members and their changes,
// the rules that keep an organisation administrator off a platform
// administrator, publishing and cluster settings, the logo and user groups.
#include "e2e_session.h"
#include "org_e2e_helpers.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Several tests compare counts over whole tables with fixed numbers, so each needs a database that
// nothing else writes to.
class OrgE2E : public BackendTest {};

// One member, res, is the target of nearly every step: changes to it are first refused, then made,
// and at the end it is removed. The order matters, since later counts and the session check build
// on earlier requests.
TEST_P(OrgE2E, MembersRolesClearanceAndRemoval) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  Org org(s);
  // The seeded administrator is an operator org admin; a platform admin, an
  // operator org admin and a researcher join its tenant.
  const std::string root = org.AddMember("root@corp.example", "admin", "", "red");
  // Here admin is the session of root, the platform administrator added above, not of the seeded
  // administrator.
  const probe::Headers admin = org.Session("root@corp.example", kMemberPassword);
  // The amber clearance is the ceiling for what this member may grant, which the tlp cases below
  // test from both sides.
  const std::string op = org.AddMember("lead@corp.example", "operator", "org_admin", "amber");
  const std::string res = org.AddMember("res@corp.example", "researcher", "", "white");
  const probe::Headers lead = org.Session("lead@corp.example", kMemberPassword);
  // This session is opened before any change, so at the end it shows what removal does to a
  // session already in use.
  const probe::Headers researcher = org.Session("res@corp.example", kMemberPassword);

  probe::Reply list = s.Do("GET", "/api/v1/org/members/", researcher);
  ASSERT_EQ(list.status, 200) << list.body;
  json members = json::parse(list.body);
  // The seeded administrator and the three members added above.
  ASSERT_EQ(members.size(), 4u);
  for (const auto& m : members) {
    // The entries are looked up by id, so the test does not depend on the order of the list.
    if (m["id"] == op) {
      EXPECT_TRUE(m["is_cluster_admin"]) << m.dump();
    }
    if (m["id"] == res) {
      EXPECT_FALSE(m["is_graph_admin"]) << m.dump();
    }
  }

  // The field who picks the session, while the target is res in each row. The path is added to
  // that member's address.
  struct Case {
    std::string who, method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"res", "PUT", "/role/", R"({"role_type":"operator"})", 403, "only admins and operator org_admins can change roles"},
      {"lead", "PUT", "/role/", R"({"role_type":"admin"})", 403, "operator org_admins cannot grant platform admin role"},
      {"admin", "PUT", "/role/", R"({"org_role":"org_admin"})", 400, "role_type is required"},
      {"admin", "PUT", "/role/", R"({"role_type":"Admin"})", 400, "role_type must be one of admin|operator|researcher"},
      {"admin", "PUT", "/role/", R"({"email":"x"})", 400,
       "unknown field \"email\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"},
      {"lead", "PUT", "/tlp/", R"({"tlp":"red"})", 403, "cannot grant a member higher tlp than your own"},
      {"lead", "PUT", "/tlp/", R"({"tlp":"RED"})", 400, "tlp must be one of white|green|amber|red"},
      {"admin", "PUT", "/scope-role/", R"({"scope":"org_read","grant":true})", 400, "unknown or unmanageable scope role"},
      {"lead", "POST", "/reset-password/", R"({"password":"short77"})", 400, "password must be at least 8 characters"},
  };
  // Each row is refused, so res is still a researcher with white clearance afterwards. The values
  // are case-sensitive: Admin and RED fail as unknown words with 400, while red is a known level
  // above the lead's amber and fails with 403. The password short77 has seven characters, one too
  // few.
  for (const auto& tc : cases) {
    const probe::Headers& h = tc.who == "admin" ? admin : tc.who == "lead" ? lead : researcher;
    probe::Reply r = s.Do(tc.method, "/api/v1/org/members/" + res + tc.path, h, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.path << " " << tc.body << " " << r.body;
    // The text is compared in full for each row, as all of them carry an error.
    EXPECT_EQ(ErrorText(r), tc.error) << tc.path << " " << tc.body;
  }
  // The id is checked before the permission: the researcher may not change roles at all but is
  // still told that the id is invalid.
  EXPECT_EQ(ErrorText(s.Do("PUT", "/api/v1/org/members/not-a-uuid/role/", researcher, "{}")), "invalid user id");
  EXPECT_EQ(ErrorText(s.Do("DELETE", "/api/v1/org/members/" + root + "/", admin)), "cannot remove yourself");

  // An operator org admin changing only the role type clears the org role.
  probe::Reply r = s.Do("PUT", "/api/v1/org/members/" + res + "/role/", lead, R"({"role_type":"operator"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // With the default, a reply without org_role and one with an empty string both pass.
  EXPECT_EQ(json::parse(r.body).value("org_role", ""), "");
  EXPECT_EQ(json::parse(r.body).value("role_type", ""), "operator");
  // The reply describes a user, so it must not carry the password field.
  EXPECT_EQ(json::parse(r.body).count("password"), 0u);
  // Amber equals the lead's own clearance and is granted, while red was refused above, so the
  // limit includes the granter's own level.
  r = s.Do("PUT", "/api/v1/org/members/" + res + "/tlp/", lead, R"({"tlp":"amber"})");
  EXPECT_EQ(r.status, 200) << r.body;

  // Grant twice leaves one assignment; an absent grant revokes.
  for (int i = 0; i < 2; ++i) {
    r = s.Do("PUT", "/api/v1/org/members/" + res + "/scope-role/", admin, R"({"scope":"graph","grant":true})");
    // The whole body is compared as text, which fixes the order of its keys as well.
    EXPECT_EQ(r.body, R"({"scope":"graph","granted":true})");
  }
  EXPECT_EQ(s.Sql("SELECT count(*) FROM role_assignments WHERE scope_type='graph' AND role_assignment_user='" + res + "'"), "1");
  r = s.Do("PUT", "/api/v1/org/members/" + res + "/scope-role/", admin, R"({"scope":"graph"})");
  EXPECT_EQ(r.body, R"({"scope":"graph","granted":false})");
  // This counts over all users, so it also shows that nobody else was given the graph scope on the
  // way.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM role_assignments WHERE scope_type='graph'"), "0");

  // An organisation administrator never reaches a platform administrator.
  EXPECT_EQ(s.Do("POST", "/api/v1/org/members/" + root + "/reset-password/", lead,
                 R"({"password":"Other-Pass-1"})").status, 403);
  // The lead may remove members, as the removal of res below shows, so this 403 comes from who the
  // target is.
  EXPECT_EQ(s.Do("DELETE", "/api/v1/org/members/" + root + "/", lead).status, 403);
  EXPECT_EQ(s.Do("PUT", "/api/v1/org/members/" + root + "/role/", lead, R"({"org_role":"org_admin"})").status,
            403);

  // A removed member's session ends at once and its refresh tokens are revoked.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM refresh_tokens WHERE refresh_token_user='" + res +
                  "' AND revoked_at > '1970-01-01'"), "0");
  // The count just before found no token of this user revoked after 1970, so a revocation seen
  // from here on comes from this removal.
  EXPECT_EQ(s.Do("DELETE", "/api/v1/org/members/" + res + "/", lead).status, 204);
  // The same session headers worked for the member list above.
  EXPECT_EQ(s.Do("GET", "/api/v1/org/", researcher).status, 401);
  // The date separates the two states: a revoked token has a time after 1970, and one still valid
  // would carry a time before it. None of the latter may be left.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM refresh_tokens WHERE refresh_token_user='" + res +
                  "' AND revoked_at < '1970-01-01'"), "0");
  // Only the removal that went through is logged in this form. The attempt to remove oneself and
  // the lead's attempt on root add no such row.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM audit_logs WHERE action='remove' AND payload='{}'"), "1");
  // Removing one member leaves the sessions of others as they were.
  EXPECT_EQ(s.Do("GET", "/api/v1/org/", admin).status, 200);

  // PUT /org/ with an empty object changes nothing but is audited.
  r = s.Do("PUT", "/api/v1/org/", admin, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The count of 1 also shows that no earlier request in this test was logged as an update of the
  // tenant.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM audit_logs WHERE action='update' AND resource_type='tenant'"), "1");
}

// First the seeded administrator is refused for the domain of the address, then a member of that
// domain invites the same address. The queries on invitations have no condition, so they rely on
// there being just one row when they run.
TEST_P(OrgE2E, InviteMemberAnswersTheLinkOfTheRequestHost) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  Org org(s);
  const probe::Headers admin = org.Session(kAdminEmail, kAdminPassword);
  // The seeded operator org admin invites operators of its own domain only.
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/org/members/invite/", admin, R"({"email":"new@corp.example"})")),
            "operators can only invite users from the same email domain");
  org.AddMember("root@corp.example", "admin", "", "red");
  const probe::Headers root = org.Session("root@corp.example", kMemberPassword);
  // The list holds an empty name and a repeated one to show what is stored of them, and no role
  // template is given.
  probe::Reply r = s.Do("POST", "/api/v1/org/members/invite/", root,
                        R"({"email":"new@corp.example","sub_roles":["","graph_admin","graph_admin"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  json j = json::parse(r.body);
  const std::string token = j["invite_token"];
  EXPECT_EQ(token.size(), 64u);
  // The link takes host and port from the request, here the loopback address and the port of this
  // server.
  EXPECT_EQ(j["invite_link"], "http://127.0.0.1:" + std::to_string(s.port()) + "/invite/?token=" + token);
  // Without a role template in the body, team_member is stored.
  EXPECT_EQ(s.Sql("SELECT role_template FROM invitations"), "team_member");
  std::string subs = s.Sql("SELECT sub_roles FROM invitations");
  // The two databases may print the same JSON with different spacing, so the spaces go before the
  // comparison.
  subs.erase(std::remove(subs.begin(), subs.end(), ' '), subs.end());
  // The empty name was dropped but the repeated one kept: three names sent, two stored.
  EXPECT_EQ(subs, R"(["graph_admin","graph_admin"])");
  // One open invitation per address: the second request fails although its body is valid on its
  // own.
  r = s.Do("POST", "/api/v1/org/members/invite/", root, R"({"email":"new@corp.example"})");
  EXPECT_EQ(ErrorText(r), "a pending invitation already exists for this email");
  // An address that already belongs to a user is refused with its own message, different from that
  // for a pending invitation.
  r = s.Do("POST", "/api/v1/org/members/invite/", root, R"({"email":"ops@example.com"})");
  EXPECT_EQ(ErrorText(r), "email already registered");
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/org/members/invite/", root, R"({"sub_roles":[]})")),
            "invitee email is required");
}

// An administrator sees the organisation's pending invitations (never their
// tokens) and takes one back: its link no longer leads anywhere.
TEST_P(OrgE2E, PendingInvitationsListedAndRevoked) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  Org org(s);
  org.AddMember("root@corp.example", "admin", "", "red");
  // An operator without an organisation role, to show that the role type alone does not open the
  // invitations.
  org.AddMember("plain@corp.example", "operator", "", "white");
  const probe::Headers root = org.Session("root@corp.example", kMemberPassword);
  const probe::Headers plain = org.Session("plain@corp.example", kMemberPassword);
  std::vector<std::string> tokens;
  for (const char* email : {"first@corp.example", "second@corp.example"}) {
    probe::Reply r = s.Do("POST", "/api/v1/org/members/invite/", root, json{{"email", email}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    tokens.push_back(json::parse(r.body)["invite_token"]);
  }
  probe::Reply r = s.Do("GET", "/api/v1/org/invitations/", root);
  ASSERT_EQ(r.status, 200) << r.body;
  json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 2u) << r.body;
  EXPECT_EQ(list[0]["invitee_email"], "second@corp.example") << "newest first";
  // The body is parsed again as ordered_json because plain json sorts its keys by name. The
  // comparison covers order and names together, so an additional field such as a token would fail
  // it.
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(r.body)[0]),
            (std::vector<std::string>{"id", "invitee_email", "role_template", "invited_by", "created_at", "expires_at"}));
  EXPECT_EQ(list[0]["invited_by"], "root@corp.example");
  EXPECT_EQ(r.body.find(tokens[0]), std::string::npos);
  // The list is newest first, so this is the second invitation, the one whose token is tokens[1].
  const std::string id = list[0]["id"];

  // The operator's attempt to revoke comes before the real one, so a request wrongly let through
  // would show up as a 404 in the rows for root.
  Expect(s, plain,
         {{"GET", "/api/v1/org/invitations/", "", 403, "only admins and operator org_admins can view invitations"},
          {"DELETE", "/api/v1/org/invitations/" + id + "/", "", 403,
           "only admins and operator org_admins can revoke invitations"}});
  // The rows run in order: the same id is revoked first and is then no longer found.
  Expect(s, root,
         {{"DELETE", "/api/v1/org/invitations/nope/", "", 400, "invalid invitation id"},
          {"DELETE", "/api/v1/org/invitations/" + id + "/", "", 204, ""},
          {"DELETE", "/api/v1/org/invitations/" + id + "/", "", 404, "invitation not found"}});
  EXPECT_EQ(json::parse(s.Do("GET", "/api/v1/org/invitations/", root).body).size(), 1u);
  // No session headers are sent: whoever holds the link looks up the invitation without signing
  // in.
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/invite/" + tokens[1] + "/")), "invite not found or expired");
  EXPECT_EQ(s.Do("GET", "/api/v1/invite/" + tokens[0] + "/").status, 200) << "the other stands";
  // Neither the operator's refused attempt nor the second delete adds a row to the log.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM audit_logs WHERE action = 'revoke' AND resource_type = 'invitation'"), "1");
}

TEST_P(OrgE2E, PublishingAndClusterSettings) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  Org org(s);
  const probe::Headers admin = org.Session(kAdminEmail, kAdminPassword);
  org.AddMember("res@corp.example", "researcher", "", "white");
  const probe::Headers researcher = org.Session("res@corp.example", kMemberPassword);
  // Both sessions are read (and kept) before the change: it reaches each of
  // them at once, the one who made it and the other member.
  auto config = [&](const probe::Headers& h) {
    probe::Reply r = s.Do("GET", "/api/v1/org/publishing-config/", h);
    // An ASSERT would not compile here, since it returns without a value from a lambda that
    // returns json.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  // The empty slug is the starting point, and reading it through both sessions makes sure that
  // anything kept per session is filled before the change.
  for (const auto* h : {&admin, &researcher}) ASSERT_EQ(config(*h)["slug"], "");

  // The row with 41 letters is one over the limit of 40. Only the last row is accepted, and the
  // loop after it reads its values back.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"ferv_publishing_enabled":true})", 400, "invalid body"},
      {R"({"publishing_policy":"Disabled"})", 400, "publishing_policy must be one of: disabled, requires_approval, auto_approve"},
      {R"({"slug":"-bad"})", 400, "slug must match ^[a-z0-9-]+$ (2..40 chars, no leading/trailing dash)"},
      {R"({"slug":")" + std::string(41, 'a') + R"("})", 400, "slug must match ^[a-z0-9-]+$ (2..40 chars, no leading/trailing dash)"},
      {R"({"slug":"a","attribution_policy":"code","bio":"hi"})", 200, ""},
  };
  // A refused row must leave the settings alone, as the next rows build on the same configuration.
  for (const auto& tc : cases) {
    probe::Reply r = s.Do("PUT", "/api/v1/org/publishing-config/", admin, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error);
    }
  }
  // Both sessions were opened before the change and have to show it without signing in again.
  for (const auto* h : {&admin, &researcher}) {
    json got = config(*h);
    EXPECT_EQ(got["slug"], "a") << got;
    EXPECT_EQ(got["attribution_policy"], "code");
    EXPECT_EQ(got["bio"], "hi");
  }
  // The role is checked even for an empty object, which would change nothing.
  EXPECT_EQ(ErrorText(s.Do("PUT", "/api/v1/org/publishing-config/", researcher, "{}")), "org admin role required");
  // Reading is open to a researcher, and only writing needs the administrator's role.
  probe::Reply got = s.Do("GET", "/api/v1/org/publishing-config/", researcher);
  EXPECT_EQ(got.status, 200);
  // The request also set slug and bio, but the entry for this resource type names the policy
  // alone. The query has no other condition, so a second entry would make the comparison fail.
  EXPECT_EQ(s.Sql("SELECT payload FROM audit_logs WHERE resource_type='tenant.attribution_policy'"),
            R"({"attribution_policy":"code"})");

  // The cluster mode: guard, body rules, and the change seen at once.
  EXPECT_EQ(ErrorText(s.Do("PUT", "/api/v1/org/cluster-settings/", researcher, R"({"default_cluster_mode":"open"})")),
            "cluster admin role required");
  // An object without the field and a missing body are told apart: here the field is required,
  // while the empty body below is invalid as a whole.
  EXPECT_EQ(ErrorText(s.Do("PUT", "/api/v1/org/cluster-settings/", admin, "{}")), "default_cluster_mode is required");
  EXPECT_EQ(ErrorText(s.Do("PUT", "/api/v1/org/cluster-settings/", admin, R"({"default_cluster_mode":"Open"})")),
            "default_cluster_mode must be one of: open, members-only, review-required");
  EXPECT_EQ(ErrorText(s.Do("PUT", "/api/v1/org/cluster-settings/", admin, "")), "invalid body");
  EXPECT_EQ(s.Do("PUT", "/api/v1/org/cluster-settings/", admin, R"({"default_cluster_mode":"members-only"})").body,
            R"({"default_cluster_mode":"members-only"})");
  // The researcher, refused as a writer above, may read the mode and sees the new one at once.
  EXPECT_EQ(s.Do("GET", "/api/v1/org/cluster-settings/", researcher).body, R"({"default_cluster_mode":"members-only"})");
  // The refused attempts left no entry, since the result would then hold more than this one
  // payload.
  EXPECT_EQ(s.Sql("SELECT payload FROM audit_logs WHERE resource_type='tenant.default_cluster_mode'"),
            R"({"default_cluster_mode":"members-only"})");
}

// The member and group lists page through the server when asked: a window in
// a fixed order, the count of all in X-Total-Count; without `limit`, the
// whole list as before.
TEST_P(OrgE2E, MembersAndGroupsPageThroughTheServer) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  Org org(s);
  const probe::Headers admin = org.Session(kAdminEmail, kAdminPassword);
  // With the seeded administrator this makes five members, an odd number, so the last page of two
  // is only partly filled. The three groups below do the same for the other list.
  for (int i = 0; i < 4; ++i) org.AddMember("m" + std::to_string(i) + "@corp.example", "operator", "", "white");
  for (const char* name : {"one", "two", "three"}) {
    ASSERT_EQ(s.Do("POST", "/api/v1/org/cluster-admin/", admin, json{{"name", name}}.dump()).status, 201);
  }
  const auto ids = [](const probe::Reply& r) {
    std::vector<std::string> out;
    for (const auto& m : json::parse(r.body)) out.push_back(m["id"]);
    return out;
  };
  for (const char* list : {"/api/v1/org/members/", "/api/v1/org/cluster-admin/"}) {
    const probe::Reply whole = s.Do("GET", list, admin);
    ASSERT_EQ(whole.status, 200) << whole.body;
    // The header belongs to paged replies only, so its absence tells a caller that the list is
    // complete.
    EXPECT_FALSE(whole.Has("x-total-count")) << list;
    const std::vector<std::string> all = ids(whole);
    // With fewer than three entries there would be a single page and nothing to join.
    ASSERT_GE(all.size(), 3u) << list;
    std::vector<std::string> paged;
    // Five members are read at offsets 0, 2 and 4 as pages of 2, 2 and 1, and three groups at 0
    // and 2 as pages of 2 and 1.
    for (size_t offset = 0; offset < all.size(); offset += 2) {
      const probe::Reply page =
          s.Do("GET", std::string(list) + "?limit=2&offset=" + std::to_string(offset), admin);
      ASSERT_EQ(page.status, 200) << page.body;
      // The header gives the size of the whole list on each page, not the number of entries on it.
      EXPECT_EQ(page.Header("x-total-count"), std::to_string(all.size())) << list;
      const auto got = ids(page);
      EXPECT_LE(got.size(), 2u);
      paged.insert(paged.end(), got.begin(), got.end());
    }
    // Comparing the joined pages with the whole list catches an entry that is repeated, left out
    // or moved between pages.
    EXPECT_EQ(paged, all) << list << ": the pages cover the list once, in its order";
    // An offset past the end is no error and gives an empty array.
    EXPECT_EQ(s.Do("GET", std::string(list) + "?limit=2&offset=100", admin).body, "[]") << list;
  }
}

// One member is put into the group blue and stays there until the group is deleted, so that the
// end of the test can check what deletion does to its members.
TEST_P(OrgE2E, UserGroups) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  Org org(s);
  const probe::Headers admin = org.Session(kAdminEmail, kAdminPassword);
  const std::string res = org.AddMember("res@corp.example", "researcher", "", "white");
  const probe::Headers researcher = org.Session("res@corp.example", kMemberPassword);

  // Any member may read the list, and without groups it is an empty array, not null.
  EXPECT_EQ(s.Do("GET", "/api/v1/org/cluster-admin/", researcher).body, "[]");
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/org/cluster-admin/", researcher, R"({"name":"x"})")),
            "org admin role required");
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/org/cluster-admin/", admin, "{}")), "name is required");
  probe::Reply made = s.Do("POST", "/api/v1/org/cluster-admin/", admin, R"({"name":"blue"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string gid = json::parse(made.body)["id"];
  // The second group exists only to try to add a user who is already in the first.
  const std::string other = json::parse(s.Do("POST", "/api/v1/org/cluster-admin/", admin, R"({"name":"red"})").body)["id"];
  const std::string base = "/api/v1/org/cluster-admin/" + gid;

  EXPECT_EQ(s.Do("POST", base + "/members/", admin, R"({"user_id":")" + res + R"("})").body,
            R"({"message":"member added"})");
  // A user belongs to one group at most.
  EXPECT_EQ(ErrorText(s.Do("POST", base + "/members/", admin, R"({"user_id":")" + res + R"("})")),
            "failed to add member");
  // Joining another group fails with the same text as joining the same one twice; the first
  // membership has to be ended before.
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/org/cluster-admin/" + other + "/members/", admin,
                           R"({"user_id":")" + res + R"("})")),
            "failed to add member");
  // A well-formed id of nobody and a malformed one, tested next, get different messages.
  EXPECT_EQ(ErrorText(s.Do("POST", base + "/members/", admin, R"({"user_id":"ffffffff-0000-4000-8000-000000000001"})")),
            "user not found in this organization");
  EXPECT_EQ(ErrorText(s.Do("POST", base + "/members/", admin, R"({"user_id":"nope"})")), "invalid user_id");

  json one = json::parse(s.Do("GET", base + "/", researcher).body);
  EXPECT_EQ(one["edges"]["members"].size(), 1u);
  // The administrator who created the group is its admin without having been named in the request.
  EXPECT_EQ(one["edges"]["admin"]["id"], org.AdminID());
  json list = json::parse(s.Do("GET", "/api/v1/org/cluster-admin/", researcher).body);
  ASSERT_EQ(list.size(), 2u);

  // An update with an empty name is answered with 200, whereas creation without a name was refused
  // above.
  EXPECT_EQ(s.Do("PUT", base + "/", admin, R"({"name":""})").status, 200);
  // The body is not JSON, yet the answer is about the group: it is looked up before the body is
  // judged.
  EXPECT_EQ(ErrorText(s.Do("PUT", "/api/v1/org/cluster-admin/ffffffff-0000-4000-8000-000000000001/", admin, "x")),
            "not found");
  // Removing someone who is not in the group succeeds too, so the request can be repeated without
  // harm.
  EXPECT_EQ(s.Do("DELETE", base + "/members/ffffffff-0000-4000-8000-000000000001/", admin).body,
            R"({"message":"member removed"})");
  EXPECT_EQ(s.Do("DELETE", base + "/", admin).status, 204);
  // The researcher was still a member when the group was deleted. The column on the user's own row
  // holds the group, so it must be empty now.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM users WHERE user_group_members IS NOT NULL"), "0");
  EXPECT_EQ(s.Do("GET", base + "/", admin).status, 404);
}

// Both backends run each test, which is why the SQL in the tests keeps to what both understand.
INSTANTIATE_TEST_SUITE_P(Backends, OrgE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
