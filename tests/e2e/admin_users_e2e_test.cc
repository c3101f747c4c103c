// The platform administrator's user and organisation routes, and who may
// reach any route under /api/v1/admin, on both databases.
#include "org_e2e_helpers.h"
#include "seed_rows.h"

#include "core/uuid.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Sends requests to the administrator's user and organisation routes as the signed-in
// administrator, then reads the database directly, so a reply is checked against the rows behind
// it. `Call` takes paths below the API prefix and `Expect` takes full paths with the status and
// error text wanted. `Audits` and `EventFor` read the two trails an action leaves. Steps within a
// test build on each other: counts such as the user total hold for the rows made so far, so moving
// a step changes later numbers. Each test runs on SQLite and PostgreSQL, so its SQL has to suit
// both.
class AdminUsersE2E : public SignedInTest {
 protected:
  // Finds the row by address, so a test needs no fixed id for the administrator. `Tenant` goes the
  // same way to the organisation id.
  std::string AdminID() { return s_->Sql("SELECT id FROM users WHERE email='" + std::string(kAdminEmail) + "'"); }
  std::string Tenant() { return s_->Sql("SELECT user_tenant FROM users WHERE email='" + std::string(kAdminEmail) + "'"); }
  // One line per row, oldest first, such as `create User 0 {...}`; no row gives an empty text. A
  // NULL in one of the four columns would make that whole concatenation NULL. Rows are ordered by
  // `created_at` alone, so the exact comparisons below rely on the actions having distinct times.
  std::string Audits(const std::string& target) {
    return s_->Sql("SELECT action || ' ' || resource_type || ' ' || ledger_tx_id || ' ' || payload FROM audit_logs "
                   "WHERE resource_id = '" + target + "' ORDER BY created_at");
  }
  // Polls, because the event may reach the table after the reply has been sent. The count has to
  // be exactly one: a second event with the same action and target makes this false, so callers
  // ask before they repeat an action on the same user.
  bool EventFor(const std::string& action, const std::string& target) {
    return Eventually([&] {
      return s_->Sql("SELECT count(*) FROM security_events WHERE event_type = 'admin_action' AND severity = 'warn' "
                     "AND outcome = 'success' AND details LIKE '%" + action + "%' AND details LIKE '%" + target +
                     "%'") == "1";
    });
  }
};

// Column names that must not appear as keys in a user reply; `ExpectNoSecrets` goes through them.
const std::vector<std::string> kSecrets = {"password", "session_id", "api_key", "password_reset_token",
                                           "totp_secret", "mfa_challenge_token", "recovery_codes"};

// Searches the raw text instead of the top-level object, so a key nested under `edges` is found as
// well. The quotes belong to the search text: `"password"` does not match inside
// `"password_reset_token"`.
void ExpectNoSecrets(const probe::Reply& r) {
  json j = json::parse(r.body, nullptr, false);
  for (const auto& k : kSecrets) {
    EXPECT_EQ(r.body.find("\"" + k + "\""), std::string::npos) << k << " in " << r.body;
  }
  (void)j;
}

TEST_P(AdminUsersE2E, CreateListGetAndUpdate) {
  const std::string body = R"({"email":"new@example.com","username":"newbie","password":"12345678"})";
  // The last password has seven bytes, one short of the limit, while `body` above has exactly
  // eight. None of these refusals may leave a user behind, or the total of 3 checked further down
  // would be higher.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/admin/users/", "", 400, "invalid request body"},
          {"POST", "/api/v1/admin/users/", R"({"email":"a@example.com","nick":"x"})", 400,
           "unknown field \"nick\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"},
          {"POST", "/api/v1/admin/users/", R"({"email":"a@example.com","username":"a"})", 400,
           "email, username, and password are required"},
          {"POST", "/api/v1/admin/users/", R"({"email":"a@example.com","username":"a","password":"1234567"})", 400,
           "password must be at least 8 characters"}});
  probe::Reply made = Call(admin_, "POST", "/admin/users/", body);
  ASSERT_EQ(made.status, 201) << made.body;
  ExpectNoSecrets(made);
  ojson u = ojson::parse(made.body);
  const std::string id = u["id"];
  // The request named neither a role nor an enabled state, so these two are the defaults of a
  // created user.
  EXPECT_EQ(u["role_type"], "researcher");
  EXPECT_EQ(u["enabled"], true);
  EXPECT_TRUE(u.contains("edges"));
  // The payload holds the target's id and nothing else from the request, so the address and
  // password stay out of the audit row.
  EXPECT_EQ(Audits(id), "create User 0 {\"target_user_id\":\"" + id + "\"}");
  EXPECT_TRUE(EventFor("create", id));
  // Four two-byte characters are eight bytes; "admin" is stored as given.
  probe::Reply wide = Call(admin_, "POST", "/admin/users/",
                           R"({"email":"w@example.com","username":"w","password":"\u00e9\u00e9\u00e9\u00e9","role_type":"admin"})");
  // The raw string hands the escapes to the server, which decodes each to two UTF-8 bytes: 4 x 2 =
  // 8 is enough. A limit that counted characters would see 4 and answer 400.
  ASSERT_EQ(wide.status, 201) << wide.body;
  EXPECT_EQ(json::parse(wide.body)["role_type"], "admin");
  // The third case sends an address that is already taken to an unknown id and wants 404, not 409:
  // a missing user is reported ahead of a conflict.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/admin/users/", body, 409, "email or username already taken"},
          {"PUT", "/api/v1/admin/users/" + id + "/", R"({"email":"w@example.com"})", 409, "email or username already taken"},
          {"PUT", "/api/v1/admin/users/" + Uuid::New().String() + "/", R"({"email":"w@example.com"})", 404, "user not found"},
          {"PUT", "/api/v1/admin/users/" + id + "/", "", 400, "invalid request body"},
          {"GET", "/api/v1/admin/users/nope/", "", 400, "invalid user id"},
          {"GET", "/api/v1/admin/users/" + Uuid::New().String() + "/", "", 404, "user not found"}});

  // PUT {} changes nothing but updated_at; a field given as empty text sets it.
  probe::Reply same = Call(admin_, "PUT", "/admin/users/" + id + "/", "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json::parse(same.body)["username"], "newbie");
  probe::Reply renamed = Call(admin_, "PUT", "/admin/users/" + id + "/", R"({"first_name":"Ada","country_code":""})");
  EXPECT_EQ(json::parse(renamed.body)["first_name"], "Ada");
  // A second request reads the name back, which shows that it was stored and not just echoed by
  // the PUT.
  probe::Reply got = Call(admin_, "GET", "/admin/users/" + id + "/");
  ASSERT_EQ(got.status, 200);
  ExpectNoSecrets(got);
  EXPECT_EQ(json::parse(got.body)["first_name"], "Ada");

  // The list: MFA badges, the organisation, corrected paging, stable order.
  s_->Sql("UPDATE users SET totp_enabled = " + std::string(GetParam() == "sqlite" ? "1" : "true") +
          " WHERE email = '" + kAdminEmail + "'");
  // Plants a passkey row for the administrator without a registration exchange. With the TOTP flag
  // set just above, the list has two methods to show for this user.
  Seeder seed(*s_);
  seed.Insert("web_authn_credentials", {{"user_webauthn_credentials", Seeder::Q(AdminID())}});
  // Both values are out of range. Page 0 becomes 1, and a size of 101 falls back to the default 20
  // instead of being cut down to a maximum.
  probe::Reply list = Call(admin_, "GET", "/admin/users/?page=0&page_size=101");
  ASSERT_EQ(list.status, 200) << list.body;
  ExpectNoSecrets(list);
  ojson l = ojson::parse(list.body);
  EXPECT_EQ(KeyOrder(l), (std::vector<std::string>{"total", "page", "page_size", "users"}));
  EXPECT_EQ(l["page"], 1);
  EXPECT_EQ(l["page_size"], 20);
  // The administrator, `newbie` and `w`. The refused and conflicting requests above added nobody.
  EXPECT_EQ(l["total"], 3);
  // Users are told apart by address, so this loop does not depend on the list's order. A user
  // without an organisation has no `org_id` or `org_name` key at all, not a null.
  for (const auto& e : l["users"]) {
    if (e["email"] == kAdminEmail) {
      EXPECT_EQ(e["mfa_methods"].dump(), R"(["totp","webauthn"])");
      EXPECT_EQ(e["mfa_enabled"], true);
      EXPECT_EQ(e["org_id"], Tenant());
      EXPECT_TRUE(e["edges"].contains("tenant"));
    } else {
      EXPECT_EQ(e["mfa_methods"].dump(), "[]");
      EXPECT_EQ(e["mfa_enabled"], false);
      EXPECT_FALSE(e.contains("org_id"));
      EXPECT_FALSE(e.contains("org_name"));
    }
  }
  // Negative, zero, non-numeric and absent values end at the same defaults, and none of them is an
  // error.
  for (const char* q : {"?page=-1&page_size=0", "?page=x&page_size=-5", "?page_size=abc"}) {
    ojson p = ojson::parse(Call(admin_, "GET", std::string("/admin/users/") + q).body);
    EXPECT_EQ(p["page"], 1) << q;
    EXPECT_EQ(p["page_size"], 20) << q;
  }
  // Three pages of one user have to give three distinct ids. If ties were ordered differently from
  // one query to the next, a user could come up twice and another not at all, and the set would
  // hold just 2.
  std::vector<std::string> paged;
  for (int page = 1; page <= 3; ++page) {
    ojson p = ojson::parse(Call(admin_, "GET", "/admin/users/?page_size=1&page=" + std::to_string(page)).body);
    ASSERT_EQ(p["users"].size(), 1u);
    paged.push_back(p["users"][0]["id"]);
  }
  EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), 3u) << "no user skipped or repeated";
  // At 20 per page, page 9 starts after 160 users. It is still a valid request: an empty array,
  // not null, with the full total.
  ojson past = ojson::parse(Call(admin_, "GET", "/admin/users/?page=9").body);
  EXPECT_EQ(past["users"].dump(), "[]");
  EXPECT_EQ(past["total"], 3);
}

// Takes one user through disable, enable, update and verify, with that user's own session
// alongside. `target` is opened before the disable and `again` after the enable, because each of
// the two ways to switch an account off has to end a session that was working until then.
TEST_P(AdminUsersE2E, DisableEnableVerifyAndTheSessionOfTheTarget) {
  const std::string id = Uuid::New().String();
  AddOperator(*s_, id, "target@example.com");
  probe::Headers target = SignIn(*s_, "target@example.com");
  ASSERT_EQ(Call(target, "GET", "/profile/").status, 200);
  probe::Reply off = Call(admin_, "PATCH", "/admin/users/" + id + "/disable/");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(json::parse(off.body).contains("enabled")) << "false is left out";
  EXPECT_EQ(Call(target, "GET", "/profile/").status, 401) << "the open session ends at once";
  EXPECT_EQ(LogIn(*s_, "target@example.com").status == 200, false);
  // With `session_id` cleared in the row, the enable that follows has no stored session to bring
  // back; the user has to sign in anew.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM users WHERE id = '" + id + "' AND session_id IS NULL"), "1");
  ASSERT_EQ(Call(admin_, "PATCH", "/admin/users/" + id + "/enable/").status, 200);
  probe::Headers again = SignIn(*s_, "target@example.com");
  // The general update must cut off the session just as the disable route does, although the audit
  // trail records it as `update`.
  ASSERT_EQ(Call(admin_, "PUT", "/admin/users/" + id + "/", R"({"enabled":false})").status, 200);
  EXPECT_EQ(Call(again, "GET", "/profile/").status, 401);
  // An old note is planted so that the verify call without a body can be seen to remove it. The
  // call after that stores a new one.
  s_->Sql("UPDATE users SET verification_notes = 'old' WHERE id = '" + id + "'");
  probe::Reply v = Call(admin_, "PATCH", "/admin/users/" + id + "/verify/");
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_EQ(json::parse(v.body)["verified"], true);
  EXPECT_FALSE(json::parse(v.body).contains("verification_notes"));
  probe::Reply noted = Call(admin_, "PATCH", "/admin/users/" + id + "/verify/", R"({"notes":"checked id"})");
  EXPECT_EQ(json::parse(noted.body)["verification_notes"], "checked id");
  const std::string none = Uuid::New().String();
  Expect(*s_, admin_,
         {{"PATCH", "/api/v1/admin/users/" + none + "/disable/", "", 404, "user not found"},
          {"PATCH", "/api/v1/admin/users/" + none + "/enable/", "", 404, "user not found"},
          {"PATCH", "/api/v1/admin/users/" + none + "/verify/", "", 404, "user not found"},
          {"PATCH", "/api/v1/admin/users/x/verify/", "", 400, "invalid user id"},
          {"PATCH", "/api/v1/admin/users/" + id + "/verify/", R"({"other":1})", 400,
           "unknown field \"other\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"}});
  // The leading space lets each action name be put in front. Five rows are expected for this user,
  // so the verify call refused with 400 must not have added a sixth.
  const std::string payload = " User 0 {\"target_user_id\":\"" + id + "\"}";
  EXPECT_EQ(Audits(id), "disable" + payload + "\nenable" + payload + "\nupdate" + payload + "\nverify" + payload +
                            "\nverify" + payload);
  // `EventFor` wants exactly one event. The three actions named here ran once each, while verify
  // ran twice.
  for (const char* a : {"disable", "enable", "update"}) EXPECT_TRUE(EventFor(a, id)) << a;
}

TEST_P(AdminUsersE2E, RecoveryAndTheAnonymisingDelete) {
  const std::string admin_id = AdminID();
  const std::string id = Uuid::New().String();
  AddOperator(*s_, id, "leaver@example.com");
  probe::Headers leaver = SignIn(*s_, "leaver@example.com");
  Seeder seed(*s_);
  const std::string t = GetParam() == "sqlite" ? "1" : "true";
  // Each value is a starting point for a later check: `abc` has to be replaced by the reset, and
  // the secret and the recovery codes have to become NULL. Without them those checks would pass on
  // a row that was empty from the start.
  s_->Sql("UPDATE users SET totp_enabled = " + t + ", totp_secret = 'x', recovery_codes = '[]', "
          "password_reset_token = 'abc' WHERE id = '" + id + "'");
  seed.Insert("web_authn_credentials", {{"user_webauthn_credentials", Seeder::Q(id)}});

  // No mail sender in this deployment: 502, but the token is stored.
  probe::Reply reset = Call(admin_, "POST", "/admin/users/" + id + "/password-reset/");
  EXPECT_EQ(reset.status, 502) << reset.body;
  EXPECT_EQ(ErrorText(reset),
            "password reset token generated, but email delivery failed: email sender not configured");
  // The failed delivery does not undo the new token: the planted value is gone even though the
  // caller got a 502.
  EXPECT_NE(s_->Sql("SELECT password_reset_token FROM users WHERE id = '" + id + "'"), "abc");
  EXPECT_EQ(Audits(id), "") << "a failed reset records nothing";

  probe::Reply mfa = Call(admin_, "DELETE", "/admin/users/" + id + "/mfa/");
  ASSERT_EQ(mfa.status, 200) << mfa.body;
  EXPECT_EQ(mfa.body, R"({"message":"MFA reset for user"})");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM web_authn_credentials WHERE user_webauthn_credentials = '" + id + "'"), "0");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM users WHERE id = '" + id +
                    "' AND totp_secret IS NULL AND recovery_codes IS NULL"),
            "1");
  // Asked before the second reset on the next line, since another event for the same user would
  // break the exact count of one.
  EXPECT_TRUE(EventFor("reset_mfa", id));
  EXPECT_EQ(Call(admin_, "DELETE", "/admin/users/" + id + "/mfa/").status, 200) << "nothing left to reset";

  const std::string none = Uuid::New().String();
  Expect(*s_, admin_,
         {{"POST", "/api/v1/admin/users/" + none + "/password-reset/", "", 404, "user not found"},
          {"DELETE", "/api/v1/admin/users/" + none + "/mfa/", "", 404, "user not found"},
          {"DELETE", "/api/v1/admin/users/" + none + "/", "", 404, "user not found"},
          {"DELETE", "/api/v1/admin/users/bad/", "", 400, "invalid user id"},
          {"DELETE", "/api/v1/admin/users/" + admin_id + "/", "", 400, "cannot delete yourself"}});

  // The last enabled "admin" stays; a second one may go.
  const std::string other_admin = Uuid::New().String();
  // Sets up a state in which `admin2` is the one user with `role_type` admin. The caller is turned
  // into an operator and still gets as far as the handler's 400, so entry to the route does not
  // hang on `role_type`. With the caller's role restored there are two admins, and the same delete
  // passes.
  AddOperator(*s_, other_admin, "admin2@example.com");
  s_->Sql("UPDATE users SET role_type = 'admin' WHERE id = '" + other_admin + "'");
  s_->Sql("UPDATE users SET role_type = 'operator' WHERE id = '" + admin_id + "'");
  Expect(*s_, admin_, {{"DELETE", "/api/v1/admin/users/" + other_admin + "/", "", 400, "cannot delete the last enabled admin"}});
  s_->Sql("UPDATE users SET role_type = 'admin' WHERE id = '" + admin_id + "'");
  EXPECT_EQ(Call(admin_, "DELETE", "/admin/users/" + other_admin + "/").status, 204);

  // The MFA reset has already removed the first passkey, so a new one is planted, with a refresh
  // token, to give the delete something to clear.
  seed.Insert("web_authn_credentials", {{"user_webauthn_credentials", Seeder::Q(id)}});
  seed.Insert("refresh_tokens", {{"refresh_token_user", Seeder::Q(id)}, {"token_hash", Seeder::Q(Uuid::New().String())}});
  probe::Reply gone = Call(admin_, "DELETE", "/admin/users/" + id + "/");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(gone.body, "");
  const std::string mark = "deleted-" + id.substr(0, 8);
  // The empty brackets show that both names are empty texts. A NULL name would have turned the
  // whole concatenation into NULL.
  EXPECT_EQ(s_->Sql("SELECT username || ' ' || email || ' [' || first_name || last_name || ']' FROM users WHERE id = '" +
                    id + "'"),
            mark + " " + mark + "@deleted.invalid []");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM users WHERE id = '" + id +
                    "' AND session_id IS NULL AND password_reset_token IS NULL AND password_reset_expire IS NULL"),
            "1");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM web_authn_credentials WHERE user_webauthn_credentials = '" + id + "'"), "0");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM refresh_tokens WHERE refresh_token_user = '" + id + "'"), "0");
  EXPECT_EQ(Call(leaver, "GET", "/profile/").status, 401);
  EXPECT_TRUE(EventFor("delete", id));
  // The row outlives its deletion in anonymised form, so a repeat finds it and answers 204, where
  // an unknown id got 404 above.
  EXPECT_EQ(Call(admin_, "DELETE", "/admin/users/" + id + "/").status, 204) << "again, with another audit row";
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM audit_logs WHERE action = 'delete' AND resource_id = '" + id + "'"), "2");
}

TEST_P(AdminUsersE2E, OrganisationsAndThePublishingSwitch) {
  Seeder seed(*s_);
  // The name is chosen to sort ahead of the other organisations, since the checks below read the
  // first entry of the list.
  const std::string org = seed.Insert("tenants", {{"name", "'aaa-org'"}, {"nqx_balance", "42"}});
  const std::string c3 = seed.Insert("consortia", {{"name", "'c3'"}, {"slug", "'c3'"}});
  const std::string c5 = seed.Insert("consortia", {{"name", "'c5'"}, {"slug", "'c5'"}});
  // Adds one membership. An empty `t` stores a NULL tenant, which makes a consortium larger
  // without needing another organisation.
  auto member = [&](const std::string& c, const std::string& t, const char* role) {
    seed.Insert("consortium_memberships", {{"consortium_memberships", Seeder::Q(c)},
                                           {"consortium_membership_tenant", t.empty() ? "NULL" : Seeder::Q(t)},
                                           {"role", Seeder::Q(role)}});
  };
  // `c3` gets 1 + 2 = 3 memberships and `c5` gets 1 + 4 = 5, so the average is (3 + 5) / 2 = 4.
  // The organisation belongs to both but owns `c3` alone, hence 2 and 1 in the checks below.
  member(c3, org, "owner");
  member(c3, "", "member");
  member(c3, "", "member");
  member(c5, org, "member");
  for (int i = 0; i < 4; ++i) member(c5, "", "member");
  AddOperator(*s_, Uuid::New().String(), "orguser@example.com", org);
  probe::Reply r = Call(admin_, "GET", "/admin/organizations/");
  ASSERT_EQ(r.status, 200) << r.body;
  ojson all = ojson::parse(r.body);
  ASSERT_FALSE(all["organizations"].empty());
  ojson first = all["organizations"][0];
  EXPECT_EQ(first["name"], "aaa-org") << "by name";
  EXPECT_EQ(KeyOrder(first), (std::vector<std::string>{"id", "name", "created_at", "active_users", "total_users",
                                                        "nqx_balance", "consortiums_member_of", "consortiums_created",
                                                        "avg_consortium_members", "total_bounties", "total_insights",
                                                        "graph_node_count", "last_activity_at"}));
  EXPECT_EQ(first["total_users"], 1);
  // Counted as active although the user has not signed in, so the number does not come from
  // sign-ins; `last_activity_at` does, and is null here.
  EXPECT_EQ(first["active_users"], 1);
  EXPECT_TRUE(first["last_activity_at"].is_null()) << "never signed in";
  EXPECT_EQ(first["consortiums_member_of"], 2);
  EXPECT_EQ(first["consortiums_created"], 1);
  EXPECT_EQ(first["avg_consortium_members"], 4);
  EXPECT_EQ(first["nqx_balance"], 42);
  for (const auto& o : all["organizations"]) {
    if (o["id"] == Tenant()) { EXPECT_FALSE(o["last_activity_at"].is_null()) << "the administrator signed in"; }
  }

  EXPECT_EQ(Call(admin_, "PATCH", "/admin/organizations/" + org + "/publishing/", R"({"enabled":true})").body,
            "{\"tenant_id\":\"" + org + "\",\"ferv_publishing_enabled\":true}");
  // A body without `enabled` means false, so this call switches off what the one before switched
  // on. The whole reply is compared as text, key order included.
  EXPECT_EQ(Call(admin_, "PATCH", "/admin/organizations/" + org + "/publishing/", "{}").body,
            "{\"tenant_id\":\"" + org + "\",\"ferv_publishing_enabled\":false}");
  // These routes answer an unknown field with a plain `invalid body`, unlike the user routes,
  // which name the field.
  Expect(*s_, admin_,
         {{"PATCH", "/api/v1/admin/organizations/" + org + "/publishing/", "", 400, "invalid body"},
          {"PATCH", "/api/v1/admin/organizations/" + org + "/publishing/", R"({"enabled":"yes"})", 400, "invalid body"},
          {"PATCH", "/api/v1/admin/organizations/" + org + "/publishing/", R"({"on":true})", 400, "invalid body"},
          {"PATCH", "/api/v1/admin/organizations/x/publishing/", "{}", 400, "invalid tenant id"},
          {"PATCH", "/api/v1/admin/organizations/" + Uuid::New().String() + "/publishing/", "{}", 404,
           "tenant not found"}});
}

// Everyone but the platform administrator is refused before any handler runs.
TEST_P(AdminUsersE2E, OnlyThePlatformAdministratorReachesAdminRoutes) {
  Org o(*s_);
  o.AddMember("member@example.com", "operator", "", "white");
  o.AddMember("orgadmin@example.com", "operator", "org_admin", "white");
  // An id that belongs to no user. Refused callers must still see 401 or 403 and not 404, which
  // shows that the guard comes before the lookup.
  const std::string u = Uuid::New().String();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/users/"},          {"POST", "/users/"},
      {"GET", "/users/" + u + "/"}, {"PUT", "/users/" + u + "/"},
      {"PATCH", "/users/" + u + "/disable/"}, {"PATCH", "/users/" + u + "/enable/"},
      {"PATCH", "/users/" + u + "/verify/"},  {"POST", "/users/" + u + "/password-reset/"},
      {"DELETE", "/users/" + u + "/mfa/"},    {"DELETE", "/users/" + u + "/"},
      {"GET", "/dashboard/"},       {"GET", "/organizations/"},
      {"PATCH", "/organizations/" + u + "/publishing/"}};
  struct Caller {
    std::string who;
    probe::Headers h;
    int status;
    std::string error;
  };
  // The key is made by the platform administrator and has the admin scope, yet it is refused
  // below: it does not inherit the role of its maker.
  probe::Reply key = Call(admin_, "POST", "/auth/api-keys/", R"({"name":"ops","scopes":["admin"]})");
  ASSERT_EQ(key.status, 201) << key.body;
  const json k = json::parse(key.body);
  const std::string basic =
      "Basic " + probe::Base64(k["key_id"].get<std::string>() + ":" + k["secret"].get<std::string>());
  // The two 403 texts come from different checks. A caller without an organisation role stops at
  // the first, while an organisation admin passes that one and is stopped as not being the
  // platform administrator.
  const std::vector<Caller> callers = {
      {"none", {{"Content-Type", "application/json"}}, 401, "not authenticated"},
      {"api key with the admin scope", {{"Authorization", basic}, {"Content-Type", "application/json"}}, 403,
       "org admin role required"},
      {"member", SignIn(*s_, "member@example.com"), 403, "org admin role required"},
      {"org admin", SignIn(*s_, "orgadmin@example.com"), 403, "unauthorized"},
  };
  // Taken after the key and the sign-ins, so audit rows that these may write do not disturb the
  // comparison.
  const std::string before = s_->Sql("SELECT count(*) FROM audit_logs");
  for (const auto& c : callers) {
    std::vector<Case> cases;
    for (const auto& [m, p] : routes) cases.push_back({m, "/api/v1/admin" + p, "{}", c.status, c.error});
    Expect(*s_, c.h, cases, c.who);
  }
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM audit_logs"), before) << "no handler ran";
  // The same requests from the administrator. The empty object and the unknown id lead to various
  // statuses, so the loop rules out just the two that mean a refusal.
  for (const auto& [m, p] : routes) {
    probe::Reply r = Call(admin_, m, "/admin" + p, "{}");
    EXPECT_NE(r.status, 401) << m << " " << p;
    EXPECT_NE(r.status, 403) << m << " " << p << ": " << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, AdminUsersE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
