// Consortia against the real nqdb on each database: creation, reading,
// updates, removal and dissolution with their guards; invitations
// (passphrases, expiry, repeats, approval, revocation); leaving by both
// routes; graph schema publication and import; reshare requests without a
// broker; and the races of parallel acceptances, approvals, departures and
// publications.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;

// The single quotes are part of the value, so it is spliced into SQL as a finished literal. The
// tenant ids below carry no quotes, and each statement adds its own.
const std::string kJoinTime = "'2026-01-01T00:00:00Z'";
// Fixed ids let the SQL, the request bodies and the expected answers name the same tenant without
// a lookup. The rows do not exist until a fixture or test inserts them.
const std::string kBetaTenant = "00000000-0000-4000-8000-0000000000b0";
const std::string kGammaTenant = "00000000-0000-4000-8000-0000000000c0";
// The whole sentence is compared, em dash included, so a change of wording on the server breaks
// each check that uses it.
const std::string kUnknownFieldText =
    "unknown field \"extra\" \u2014 this endpoint does not accept it; it would previously have been ignored silently";

// The administrator's tenant.
std::string tenant_of(const BackendServer& s) {
  return s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
}

// Three tenants with fixed parts: the administrator's tenant owns each consortium that
// NewConsortium makes, Beta is the one usually admitted, and Gamma mostly plays the stranger or
// the pending applicant. Within a tenant the sessions differ by role: b_ and c_ are organisation
// admins, while a_op_ and b_op_ are operators used to show role refusals.
class ConsortiumE2E : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the code below would go on with a server that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_a_ = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    // The first element spells out std::pair so that the type of the braced list can be deduced;
    // the second is then converted to it.
    for (const auto& [id, name] : {std::pair{kBetaTenant, "Beta"}, {kGammaTenant, "Gamma"}}) {
      const std::string out = s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + id + "', " +
                                      kJoinTime + ", " + kJoinTime + ", '" + name + "')");
      // The two databases acknowledge an insert differently: PostgreSQL prints the command tag
      // "INSERT 0 1", while the other answer is empty. Anything else is an error text, and it is
      // shown in the failure message.
      ASSERT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    }
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000a1", "a-op@example.com");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kBetaTenant);
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000b2", "b-op@example.com", kBetaTenant);
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000c1", "c-admin@example.com", kGammaTenant);
    // Promotion comes before the sign-ins below, so those sessions start with the role in place
    // whether the server reads it at sign-in or at each request. The two "-op" users are left out
    // on purpose of the role checks.
    s_->Sql("UPDATE users SET org_role = 'org_admin' WHERE email IN ('b-admin@example.com', 'c-admin@example.com')");
    a_op_ = SignIn(*s_, "a-op@example.com");
    b_ = SignIn(*s_, "b-admin@example.com");
    b_op_ = SignIn(*s_, "b-op@example.com");
    c_ = SignIn(*s_, "c-admin@example.com");
  }

  // A consortium of the administrator's tenant; its id.
  std::string NewConsortium(const std::string& name = "Ring") {
    // The helper returns a value, so it has to use EXPECT: the ASSERT macros contain a plain
    // return and compile only in void functions. A failed creation is therefore recorded here, but
    // does not end the test.
    probe::Reply r = Call(admin_, "POST", "/consortium/", json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // An invitation of `consortium`; the creation answer.
  json Invite(const std::string& consortium, const std::string& passphrase = "") {
    // An empty passphrase means an invitation without one. The body is then "{}" and not an empty
    // string, because the route refuses an empty body with "invalid request body".
    probe::Reply r = Call(admin_, "POST", "/consortium/" + consortium + "/invites/",
                          passphrase.empty() ? "{}" : json{{"passphrase", passphrase}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // `h`'s tenant admitted to `consortium` by invitation.
  void Admit(const std::string& consortium, const probe::Headers& h) {
    // Admission takes three steps: the owner invites, the other tenant accepts, and the owner
    // approves. Acceptance alone leaves the invitation pending, and the approval is what answers
    // 201 with a membership. `h` must belong to a tenant that is not yet a member. A failed ASSERT
    // leaves this helper but not the calling test.
    const json inv = Invite(consortium);
    ASSERT_EQ(Call(h, "POST", "/consortium/invites/" + inv["token"].get<std::string>() + "/accept/").status, 200);
    probe::Reply ok = Call(admin_, "POST", "/consortium/" + consortium + "/invites/" +
                                               inv["invite_id"].get<std::string>() + "/approve/");
    ASSERT_EQ(ok.status, 201) << ok.body;
  }
  // The result is the text the database prints, so callers compare it with strings such as "1".
  // Both arguments go into the statement as they are, and `where` must be a complete condition.
  std::string Count(const std::string& table, const std::string& where) {
    return s_->Sql("SELECT count(*) FROM " + table + " WHERE " + where);
  }
  // Counts rows and not admitted members: a pending join request is a row too. With an owner, Beta
  // admitted and a pending Gamma the answer is "3". The column that holds the consortium id has
  // the same name as the table.
  std::string Members(const std::string& consortium) {
    return Count("consortium_memberships", "consortium_memberships = '" + consortium + "'");
  }
  // Two requests at once; their statuses, sorted.
  std::vector<int> AtOnce(std::function<probe::Reply()> a, std::function<probe::Reply()> b) {
    // The async policy is needed: with the default policy the library may defer both calls until
    // get(), which would run them one after the other and test no race.
    auto fa = std::async(std::launch::async, a);
    auto fb = std::async(std::launch::async, b);
    std::vector<int> out = {fa.get().status, fb.get().status};
    // Either request may win, so the order of the statuses is not fixed. Sorting makes {404, 204}
    // and {204, 404} the same result, and callers list the expected statuses in ascending order.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string tenant_a_;
  probe::Headers a_op_, b_, b_op_, c_;
};

TEST_P(ConsortiumE2E, CreateReadUpdateRemoveAndDissolve) {
  // Guards first: a member without the consortium role, with its security event.
  probe::Reply denied = Call(a_op_, "POST", "/consortium/", R"({"name":"x"})");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(ErrorText(denied), "consortium admin role required");
  // The event is polled for, so the test does not depend on its row being written before the 403
  // is answered. The count must be exactly one, which holds because this is the first refusal of
  // a-op in the test.
  EXPECT_TRUE(Eventually([&] {
    return Count("security_events", "event_type = 'rbac_denial' AND actor_email = 'a-op@example.com' AND details LIKE "
                                    "'%consortium_admin%'") == "1";
  }));
  // Beta's admin holds the role that a-op lacked, so these requests get as far as the checks of
  // their content. "PUBLIC" fails as an unknown value with 400, while "public" is a known value
  // and fails with 403 on the caller's rights: the spelling is matched by case.
  Expect(*s_, b_,
         {{"POST", "/api/v1/consortium/", "", 400, "invalid request body"},
          {"POST", "/api/v1/consortium/", R"({"name":""})", 400, "name is required"},
          {"POST", "/api/v1/consortium/", R"({"name":"x","extra":1})", 400, kUnknownFieldText},
          {"POST", "/api/v1/consortium/", R"({"name":"x","visibility":"PUBLIC"})", 400,
           "visibility must be one of: private, public, public_auto_join"},
          {"POST", "/api/v1/consortium/", R"({"name":"x","visibility":"public"})", 403,
           "only platform admins can create public consortiums"},
          {"GET", "/api/v1/consortium/nope/", "", 400, "invalid consortium id"}},
         "b-admin");

  probe::Reply made = Call(admin_, "POST", "/consortium/", R"({"name":"Ring One"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const json c = json::parse(made.body);
  const std::string id = c["id"];
  // No slug was sent, and the name comes back as the slug unchanged, with its capitals and its
  // space.
  EXPECT_EQ(c["slug"], "Ring One");
  EXPECT_EQ(c["visibility"], "private");
  EXPECT_EQ(c["edges"], json::object());
  // Creation also writes the owner's membership row. The later owner checks and the member counts
  // of this test start from that one row.
  EXPECT_EQ(Count("consortium_memberships", "consortium_memberships = '" + id + "' AND role = 'owner' AND "
                                            "consortium_membership_tenant = '" + tenant_a_ + "'"),
            "1");

  // A stranger and a pending join request see nothing.
  s_->Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
          "consortium_memberships, consortium_membership_tenant) VALUES ('00000000-0000-4000-8000-00000000cc01', " +
          kJoinTime + ", " + kJoinTime + ", '0001-01-01T00:00:00.000000000Z', '0001-01-01T00:00:00.000000000Z', 'member', '" + id + "', '" +
          kGammaTenant + "')");
  // Beta has no row at all, while Gamma has one whose join time is the zero time. Both must get
  // 404 and not 403, so neither learns that the consortium exists, and the list must be an empty
  // array and not null.
  for (const probe::Headers* h : {&b_, &c_}) {
    EXPECT_EQ(Call(*h, "GET", "/consortium/" + id + "/").status, 404);
    EXPECT_EQ(json::parse(Call(*h, "GET", "/consortium/").body), json::array());
  }
  Admit(id, b_);
  probe::Reply got = Call(b_, "GET", "/consortium/" + id + "/");
  ASSERT_EQ(got.status, 200) << got.body;
  const json members = json::parse(got.body)["edges"]["memberships"];
  // The table holds three rows at this point: the owner, Beta and Gamma's request. Two are
  // expected because a row with the zero join time does not count as a member.
  ASSERT_EQ(members.size(), 2u) << got.body;  // the pending request is not listed
  for (const auto& m : members) EXPECT_TRUE(m["edges"].contains("tenant"));
  EXPECT_EQ(json::parse(Call(b_, "GET", "/consortium/").body).size(), 1u);

  // Updates: only the owner; empty values change nothing.
  EXPECT_EQ(ErrorText(Call(b_, "PUT", "/consortium/" + id + "/", R"({"name":"mine"})")),
            "only the consortium owner can update consortium details");
  // An empty string is treated as a field not sent. The request succeeds with 200, and the name
  // read back from the answer is still "Ring One".
  probe::Reply same = Call(admin_, "PUT", "/consortium/" + id + "/", R"({"name":"","description":""})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json::parse(same.body)["name"], "Ring One");
  EXPECT_EQ(json::parse(Call(admin_, "PUT", "/consortium/" + id + "/", R"({"name":"Ring Two"})").body)["name"],
            "Ring Two");

  // Removal: not the owner's own row; a member's row and a join request go.
  const std::string owner_row = s_->Sql("SELECT id FROM consortium_memberships WHERE role = 'owner' AND "
                                        "consortium_memberships = '" + id + "'");
  // Beta has been admitted to a single consortium so far, so its tenant id alone picks out one
  // row.
  const std::string b_row = s_->Sql("SELECT id FROM consortium_memberships WHERE consortium_membership_tenant = '" +
                                    kBetaTenant + "'");
  // The 409 is caused by Beta's membership. Further down, dissolution succeeds while Gamma's
  // pending request is still there, so such a request does not block it.
  Expect(*s_, admin_,
         {{"DELETE", "/api/v1/consortium/" + id + "/members/" + owner_row + "/", "", 422,
           "the owner's membership cannot be removed \u2014 dissolve the consortium instead"},
          {"DELETE", "/api/v1/consortium/" + id + "/members/nope/", "", 400, "invalid membership id"},
          {"DELETE", "/api/v1/consortium/" + id + "/", "", 409, "cannot delete a consortium that still has members"}});
  EXPECT_EQ(ErrorText(Call(b_, "DELETE", "/consortium/" + id + "/members/" + b_row + "/")),
            "only the consortium owner can remove members");
  EXPECT_EQ(ErrorText(Call(b_, "DELETE", "/consortium/" + id + "/")), "only the consortium owner can delete a consortium");
  // Two removals of one row at once: one removes it, the other finds no member.
  EXPECT_EQ(AtOnce([&] { return Call(admin_, "DELETE", "/consortium/" + id + "/members/" + b_row + "/"); },
                   [&] { return Call(admin_, "DELETE", "/consortium/" + id + "/members/" + b_row + "/"); }),
            (std::vector<int>{204, 404}));
  EXPECT_EQ(Members(id), "2");  // the owner and C's pending request

  // Dissolution takes memberships (the pending request too) and invitations.
  Invite(id);
  probe::Reply gone = Call(admin_, "DELETE", "/consortium/" + id + "/");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(Members(id), "0");
  EXPECT_EQ(Count("consortium_invites", "consortium_invites = '" + id + "'"), "0");
  EXPECT_EQ(Count("consortia", "id = '" + id + "'"), "0");
  EXPECT_EQ(Call(admin_, "DELETE", "/consortium/" + id + "/").status, 403);  // no owner any more
}

TEST_P(ConsortiumE2E, InvitationsFromCreationToApproval) {
  const std::string id = NewConsortium();
  // Expect takes full paths, while Call takes them without "/api/v1", so the prefix appears here
  // and is absent from the Call lines below.
  const std::string base = "/api/v1/consortium/" + id + "/invites/";
  Expect(*s_, admin_,
         {{"POST", base, "", 400, "invalid request body"},
          {"POST", base, R"({"extra":1})", 400, kUnknownFieldText},
          {"POST", "/api/v1/consortium/nope/invites/", "{}", 400, "invalid consortium id"},
          {"POST", base + "nope/approve/", "", 400, "invalid invite id"}});
  EXPECT_EQ(ErrorText(Call(b_, "POST", "/consortium/" + id + "/invites/", "{}")),
            "only the consortium owner can perform this action");

  // This invitation is followed through the whole test: Gamma accepts it, it heads the pending
  // list, it is approved and finally revoked.
  const json open = Invite(id);
  const std::string token = open["token"];
  EXPECT_EQ(token.size(), 64u);
  // A second invitation is made to get the raw answer. Invite returns parsed JSON, and nlohmann's
  // default object sorts its keys, so the order in which the server wrote them can be seen only in
  // the body.
  probe::Reply raw = Call(admin_, "POST", "/consortium/" + id + "/invites/", "{}");
  EXPECT_EQ(KeyOrder(raw), (std::vector<std::string>{"invite_id", "token", "invite_url", "share_url", "passphrase_set",
                                                     "expires_at"}));
  EXPECT_EQ(open["passphrase_set"], false);
  EXPECT_EQ(open["invite_url"], "/consortium/invites/" + token + "/accept/");
  const std::string share = open["share_url"];
  // Without a public URL the link leads back to the address the request reached, its port included.
  EXPECT_EQ(share, "http://127.0.0.1:" + std::to_string(s_->port()) + "/consortium/?invite=" + token);
  EXPECT_EQ(Count("consortium_invites", "token_hash = '" + token + "'"), "0");  // only the hash is stored

  // The owner's own tenant is a member already; then C accepts without a body.
  EXPECT_EQ(ErrorText(Call(admin_, "POST", "/consortium/invites/" + token + "/accept/")),
            "tenant is already a member of this consortium");
  // Neither the owner's refused attempt nor this malformed body uses up the invitation: the
  // acceptance that follows, with the same token, still succeeds.
  Expect(*s_, c_, {{"POST", "/api/v1/consortium/invites/" + token + "/accept/", R"({"extra":1})", 400, kUnknownFieldText}});
  probe::Reply accepted = Call(c_, "POST", "/consortium/invites/" + token + "/accept/");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(json::parse(accepted.body), (json{{"status", "pending"},
                                              {"invite_id", open["invite_id"]},
                                              {"message", "Invite accepted and pending owner approval."}}));
  // Between acceptance and approval the token is still recognised, and a second tenant is told
  // that it is taken. After approval the same token is answered as not found, which is checked
  // further down.
  EXPECT_EQ(ErrorText(Call(b_, "POST", "/consortium/invites/" + token + "/accept/")), "invite has already been accepted");

  // Passphrases: refused when missing or wrong; a "$2a$" hash is honoured too.
  // bcrypt's limit: a passphrase it would cut short is refused and stores
  // nothing (37 two-byte characters are 74 bytes).
  std::string accented;
  for (int i = 0; i < 37; ++i) accented += "\xC3\xA9";
  // Taken before the refusals and compared afterwards, so the check holds whatever number of
  // invitations the test has made by then. "1=1" fills the condition that Count requires.
  const std::string invites_before = Count("consortium_invites", "1=1");
  // 73 one-byte characters are one over the limit. The 37 accented ones show that bytes are
  // counted and not characters. In the third body the raw literal keeps the backslash, so the
  // server receives a JSON escape that decodes to a zero byte inside the passphrase.
  Expect(*s_, admin_,
         {{"POST", base, json{{"passphrase", std::string(73, 'p')}}.dump(), 400, "passphrase must be at most 72 bytes"},
          {"POST", base, json{{"passphrase", accented}}.dump(), 400, "passphrase must be at most 72 bytes"},
          {"POST", base, R"({"passphrase":"ab\u0000cd"})", 400, "invalid request body"}});
  EXPECT_EQ(Count("consortium_invites", "1=1"), invites_before);
  // Exactly 72 bytes is the longest passphrase allowed, so the limit is inclusive.
  EXPECT_EQ(Invite(id, std::string(72, 'p'))["passphrase_set"], true);
  const json locked = Invite(id, "open sesame");
  EXPECT_EQ(locked["passphrase_set"], true);
  const std::string lt = locked["token"];
  // The first seven characters of a bcrypt hash give its variant and cost, here "2b" and 10. The
  // check also shows that the passphrase is not stored as plain text.
  EXPECT_EQ(s_->Sql("SELECT substr(passphrase_hash, 1, 7) FROM consortium_invites WHERE id = '" +
                    locked["invite_id"].get<std::string>() + "'"),
            "$2b$10$");
  // The stored hash is replaced by one with the older prefix, so the refusals and the acceptance
  // below are judged against it and not against the hash the server wrote itself.
  s_->Sql("UPDATE consortium_invites SET passphrase_hash = '\\$2a\\$10\\$wGaYocrZOUMDkqwXs9PfW.U2dhtoud2xI/39KKArZPlQDwPDHeS8C' "
          "WHERE id = '" + locked["invite_id"].get<std::string>() + "'");
  // A missing passphrase and a wrong one get the same answer. These refusals leave the invitation
  // open, since the right passphrase is accepted straight afterwards. The unknown token has the
  // length of a real one, so it fails on the lookup and not on its form.
  Expect(*s_, b_,
         {{"POST", "/api/v1/consortium/invites/" + lt + "/accept/", "", 403, "incorrect passphrase"},
          {"POST", "/api/v1/consortium/invites/" + lt + "/accept/", R"({"passphrase":"open says me"})", 403,
           "incorrect passphrase"},
          {"POST", "/api/v1/consortium/invites/" + std::string(64, 'f') + "/accept/", "", 404,
           "invite not found or expired"}});
  EXPECT_EQ(Call(b_, "POST", "/consortium/invites/" + lt + "/accept/", R"({"passphrase":"open sesame"})").status, 200);

  // Expired a second ago: not found.
  const json stale = Invite(id);
  // Moving the expiry by SQL avoids any waiting. The answer is the one an unknown token gets, so a
  // caller cannot tell the two cases apart.
  s_->Sql("UPDATE consortium_invites SET expires_at = '2020-01-01T00:00:00Z' WHERE id = '" +
          stale["invite_id"].get<std::string>() + "'");
  EXPECT_EQ(ErrorText(Call(b_, "POST", "/consortium/invites/" + stale["token"].get<std::string>() + "/accept/")),
            "invite not found or expired");

  // The pending list: accepted invitations, oldest first, without hashes.
  probe::Reply pending = Call(admin_, "GET", "/consortium/" + id + "/invites/pending/");
  ASSERT_EQ(pending.status, 200) << pending.body;
  const json list = json::parse(pending.body);
  // Five invitations exist by now, but two were accepted: the open one by Gamma and the locked one
  // by Beta. The raw one, the one with 72 bytes and the expired one do not appear.
  ASSERT_EQ(list.size(), 2u) << pending.body;
  EXPECT_EQ(list[0]["id"], open["invite_id"]);
  EXPECT_EQ(pending.body.find("token_hash"), std::string::npos);
  EXPECT_EQ(pending.body.find("passphrase_hash"), std::string::npos);
  EXPECT_EQ(list[0]["edges"]["invitee_tenant"]["id"], kGammaTenant);
  EXPECT_TRUE(list[0]["edges"].contains("invited_by"));
  EXPECT_EQ(ErrorText(Call(b_, "GET", "/consortium/" + id + "/invites/pending/")),
            "only the consortium owner can perform this action");

  // Approval: not of an open invitation; of an accepted one once.
  const std::string approve = "/consortium/" + id + "/invites/";
  // The invitation is both expired and never accepted. The answer names the missing acceptance, so
  // for an approval that is the state reported.
  EXPECT_EQ(ErrorText(Call(admin_, "POST", approve + stale["invite_id"].get<std::string>() + "/approve/")),
            "invite has not been accepted yet \u2014 nothing to approve");
  probe::Reply member = Call(admin_, "POST", approve + open["invite_id"].get<std::string>() + "/approve/");
  ASSERT_EQ(member.status, 201) << member.body;
  EXPECT_EQ(json::parse(member.body)["role"], "member");
  // The first approval has turned the invitation into a membership. A repeat must be refused with
  // 422 and must not add a second row for the same tenant.
  EXPECT_EQ(Call(admin_, "POST", approve + open["invite_id"].get<std::string>() + "/approve/").status, 422);
  EXPECT_EQ(Call(c_, "GET", "/consortium/" + id + "/").status, 200);
  // After approval the token is spent, and even the tenant that used it is told that it is not
  // found.
  EXPECT_EQ(ErrorText(Call(c_, "POST", "/consortium/invites/" + token + "/accept/")), "invite not found or expired");

  // Revocation: unknown 404; an approved one goes and the membership stays.
  EXPECT_EQ(ErrorText(Call(admin_, "DELETE", approve + "00000000-0000-4000-8000-000000000999/")), "invite not found");
  // Revoking removes the invitation but has no effect on the membership that came from it: Gamma
  // can still read the consortium below.
  probe::Reply revoked = Call(admin_, "DELETE", approve + open["invite_id"].get<std::string>() + "/");
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(Call(c_, "GET", "/consortium/" + id + "/").status, 200);
}

TEST_P(ConsortiumE2E, ParallelAcceptancesAndApprovalsAdmitOnce) {
  // One round may happen to run its requests one after the other, so the race is repeated. Each
  // round has its own consortium, which keeps both tenants strangers to it at the start.
  for (int round = 0; round < 3; ++round) {
    const std::string id = NewConsortium("Race " + std::to_string(round));
    const json inv = Invite(id);
    const std::string accept = "/consortium/invites/" + inv["token"].get<std::string>() + "/accept/";
    std::vector<probe::Reply> replies(2);
    // AtOnce is not used here because it keeps just the statuses, and the bodies are needed to
    // find the winner and to check the loser's message.
    auto fa = std::async(std::launch::async, [&] { return Call(b_, "POST", accept); });
    auto fc = std::async(std::launch::async, [&] { return Call(c_, "POST", accept); });
    replies = {fa.get(), fc.get()};
    std::vector<int> statuses = {replies[0].status, replies[1].status};
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses, (std::vector<int>{200, 409})) << replies[0].body << " / " << replies[1].body;
    for (const auto& r : replies) {
      // The braces matter because the gtest macros expand to an if with an else, which would
      // otherwise stand ambiguously under this if.
      if (r.status == 409) { EXPECT_EQ(ErrorText(r), "invite has already been accepted"); }
    }
    // The replies keep their order, Beta first and Gamma second. If replies[0] has status 200, the
    // stored invitee must be Beta's tenant; a loser that overwrote the column would show up in the
    // next check.
    const std::string winner = replies[0].status == 200 ? kBetaTenant : kGammaTenant;
    EXPECT_EQ(s_->Sql("SELECT consortium_invite_invitee_tenant FROM consortium_invites WHERE id = '" +
                      inv["invite_id"].get<std::string>() + "'"),
              winner);
    const std::string approve = "/consortium/" + id + "/invites/" + inv["invite_id"].get<std::string>() + "/approve/";
    EXPECT_EQ(AtOnce([&] { return Call(admin_, "POST", approve); }, [&] { return Call(admin_, "POST", approve); }),
              (std::vector<int>{201, 422}));
    // The owner and the one admitted tenant make two. A second approval that got through would
    // have added a third row.
    EXPECT_EQ(Members(id), "2");
  }
}

TEST_P(ConsortiumE2E, LeavingByBothRoutes) {
  const std::string id = NewConsortium();
  Admit(id, b_);
  EXPECT_EQ(ErrorText(Call(admin_, "POST", "/consortium/" + id + "/leave/")),
            "owner must dissolve the consortium instead of leaving");
  // The body is malformed too, yet the operator is told about the role: the role is checked before
  // the body is read. Beta's admin sends the same body below and gets the 400.
  EXPECT_EQ(ErrorText(Call(b_op_, "POST", "/consortium/" + id + "/leave/", R"({"extra":1})")), "org admin role required");
  Expect(*s_, b_,
         {{"POST", "/api/v1/consortium/" + id + "/leave/", R"({"extra":1})", 400, kUnknownFieldText},
          {"DELETE", "/api/v1/consortium/nope/membership/", "", 400, "invalid consortium id"}});
  // None of the refused requests above, the owner's included, has removed a row.
  EXPECT_EQ(Members(id), "2");
  // Two departures at once: one leaves, the other is no member any more.
  EXPECT_EQ(AtOnce([&] { return Call(b_, "POST", "/consortium/" + id + "/leave/", R"({"reason":"done"})"); },
                   [&] { return Call(b_, "DELETE", "/consortium/" + id + "/membership/"); }),
            (std::vector<int>{204, 404}));
  EXPECT_EQ(Members(id), "1");
  EXPECT_EQ(ErrorText(Call(b_, "DELETE", "/consortium/" + id + "/membership/")), "not a member of this consortium");
  // Three requests to leave reached the server from Beta's admin, but only one removed a row, so
  // one audit entry is expected. The loser of the race and the repeat afterwards leave none.
  EXPECT_EQ(Count("audit_logs", "action = 'leave' AND resource_type = 'consortium' AND resource_id = '" + id + "'"), "1");

  // A pending join request is withdrawn by leaving.
  s_->Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
          "consortium_memberships, consortium_membership_tenant) VALUES ('00000000-0000-4000-8000-00000000cc02', " +
          kJoinTime + ", " + kJoinTime + ", '0001-01-01T00:00:00.000000000Z', '0001-01-01T00:00:00.000000000Z', 'member', '" + id + "', '" +
          kGammaTenant + "')");
  // Gamma was never admitted, but its tenant has a row with the zero join time. Leaving removes
  // that row with 204 and does not answer "not a member".
  probe::Reply withdrawn = Call(c_, "DELETE", "/consortium/" + id + "/membership/");
  EXPECT_EQ(withdrawn.status, 204) << withdrawn.body;
  EXPECT_EQ(Members(id), "1");
}

TEST_P(ConsortiumE2E, GraphSchemasPublishedListedAndImported) {
  const std::string id = NewConsortium();
  Admit(id, b_);
  const std::string versions = "/graph/schema/versions";
  // Makes a schema version in the administrator's tenant, gives it its type definitions and
  // returns its id. With `activate` it is also published within the tenant, which must come after
  // the definitions are stored; without it the version stays a draft.
  auto version = [&](const std::string& label, bool activate) {
    probe::Reply v = Call(admin_, "POST", versions, json{{"version", label}}.dump());
    EXPECT_EQ(v.status, 201) << v.body;
    const std::string vid = json::parse(v.body)["id"];
    probe::Reply put = Call(admin_, "PUT", versions + "/" + vid + "/type-definitions",
                            R"({"type_definitions":{"nodes":[{"name":"malware_family","properties":[]}]}})");
    EXPECT_EQ(put.status, 200) << put.body;
    if (activate) { EXPECT_EQ(Call(admin_, "POST", versions + "/" + vid + "/publish").status, 200); }
    return vid;
  };
  const std::string draft = version("0.1.0", false);
  const std::string publish = "/consortium/" + id + "/graph/schema/publish";
  // The checks run from the form to the state: a missing id, then one that is no UUID, both 400,
  // and then a real version that is still a draft, 422.
  Expect(*s_, admin_,
         {{"POST", "/api/v1" + publish, "{}", 400, "schema_version_id is required"},
          {"POST", "/api/v1" + publish, R"({"schema_version_id":"x"})", 400, "invalid schema_version_id"},
          {"POST", "/api/v1" + publish, json{{"schema_version_id", draft}}.dump(), 422,
           "schema version must be active to publish to consortium"},
          {"GET", "/api/v1/consortium/" + id + "/graph/schemas/nope", "", 400, "invalid schema id"}});
  // The draft could not be published anyway, but the operator gets the role error, so rights are
  // checked before the state of the version.
  EXPECT_EQ(ErrorText(Call(a_op_, "POST", publish, json{{"schema_version_id", draft}}.dump())), "graph admin role required");

  // The same version published twice at once: one row, answered to both.
  const std::string active = version("0.2.0", true);
  const std::string body = json{{"schema_version_id", active}}.dump();
  auto fa = std::async(std::launch::async, [&] { return Call(admin_, "POST", publish, body); });
  auto fb = std::async(std::launch::async, [&] { return Call(admin_, "POST", publish, body); });
  probe::Reply ra = fa.get(), rb = fb.get();
  ASSERT_EQ(ra.status, 201) << ra.body;
  ASSERT_EQ(rb.status, 201) << rb.body;
  // Publishing is idempotent: the loser of the race answers 201 with the winner's row and neither
  // fails nor adds another.
  EXPECT_EQ(json::parse(ra.body)["id"], json::parse(rb.body)["id"]);
  EXPECT_EQ(Count("consortium_graph_schemas", "consortium_graph_schemas = '" + id + "'"), "1");
  const std::string row = json::parse(ra.body)["id"];
  // Definitions stored before the base types were refused, as a peer may still send them.
  s_->Sql("UPDATE graph_schema_versions SET type_definitions = '{\\\"nodes\\\":[{\\\"name\\\":\\\"malware_family\\\"},"
          "{\\\"name\\\":\\\"hbi\\\"},7],\\\"edges\\\":[{\\\"name\\\":\\\"forms\\\"}]}' WHERE id = '" + active + "'");
  // Changing the definitions does not make it a new publication. The same version in the same
  // consortium still leads to the same row.
  EXPECT_EQ(json::parse(Call(admin_, "POST", publish, body).body)["id"], row);

  probe::Reply listed = Call(b_, "GET", "/consortium/" + id + "/graph/schemas");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(json::parse(listed.body).size(), 1u);
  EXPECT_EQ(json::parse(listed.body)[0]["edges"]["schema_version"]["id"], active);
  EXPECT_EQ(Call(b_, "GET", "/consortium/" + id + "/graph/schemas/" + row).status, 200);
  EXPECT_EQ(ErrorText(Call(b_, "GET", "/consortium/" + id + "/graph/schemas/00000000-0000-4000-8000-000000000999")),
            "not found");
  // A stranger (an administrator of its own organisation) gets the same answer from all four.
  const std::string not_member = "you are not a member of this consortium";
  // The last entry names an active version of another tenant, and the import names a row that
  // exists. Membership is settled first in each case, so a stranger learns nothing about either
  // id.
  Expect(*s_, c_,
         {{"GET", "/api/v1/consortium/" + id + "/graph/schemas", "", 403, not_member},
          {"GET", "/api/v1/consortium/" + id + "/graph/schemas/" + row, "", 403, not_member},
          {"POST", "/api/v1/consortium/" + id + "/graph/schema/import", json{{"consortium_graph_schema_id", row}}.dump(),
           403, not_member},
          {"POST", "/api/v1" + publish, body, 403, not_member}},
         "stranger");

  // Import: a draft named after the source version, base types removed.
  probe::Reply imported = Call(b_, "POST", "/consortium/" + id + "/graph/schema/import",
                               json{{"consortium_graph_schema_id", row}}.dump());
  ASSERT_EQ(imported.status, 201) << imported.body;
  const json v = json::parse(imported.body);
  // The eight characters come from the id of the source version and not from the publication row.
  // An id that begins "1a2b3c4d-" would give "imported-1a2b3c4d".
  EXPECT_EQ(v["version"], "imported-" + active.substr(0, 8));
  EXPECT_EQ(v["schema_status"], "draft");
  // The stored nodes were malware_family, hbi and the number 7, and the one edge was forms. The
  // base types hbi and forms are dropped, and so is the 7, which is no object, while the emptied
  // edge list stays as []. The missing "properties" key shows that the changed definitions were
  // read.
  EXPECT_EQ(v["type_definitions"], json::parse(R"({"nodes":[{"name":"malware_family"}],"edges":[]})")) << imported.body;
  EXPECT_EQ(Count("audit_logs", "action = 'import' AND resource_type = 'GraphSchemaVersion'"), "1");
  // Three publications were answered with success, two in the race and one after the change, but
  // one created the row. Repeats are not logged.
  EXPECT_EQ(Count("audit_logs", "action = 'publish' AND resource_type = 'ConsortiumGraphSchema'"), "1");
  EXPECT_EQ(ErrorText(Call(b_, "POST", "/consortium/" + id + "/graph/schema/import",
                           json{{"consortium_graph_schema_id", "00000000-0000-4000-8000-000000000999"}}.dump())),
            "not found");

  // Dissolution takes the publications with it.
  ASSERT_EQ(Call(b_, "POST", "/consortium/" + id + "/leave/").status, 204);
  EXPECT_EQ(Call(admin_, "DELETE", "/consortium/" + id + "/").status, 204);
  EXPECT_EQ(Count("consortium_graph_schemas", "consortium_graph_schemas = '" + id + "'"), "0");
}

TEST_P(ConsortiumE2E, APIKeysNeedTheScopeOfTheMethod) {
  const std::string id = NewConsortium();
  // The administrator creates the key, so the refusals below come from its single scope and not
  // from a lack of rights of its user.
  probe::Reply created = Call(admin_, "POST", "/auth/api-keys/", R"({"name":"ro","scopes":["graph:read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  const json key = json::parse(created.body);
  // The key travels as HTTP Basic credentials: the key id takes the place of the user name and the
  // secret that of the password, joined by a colon and encoded in Base64.
  const probe::Headers ro = {{"Authorization", "Basic " + probe::Base64(key["key_id"].get<std::string>() + ":" +
                                                                       key["secret"].get<std::string>())},
                             {"Content-Type", "application/json"}};
  probe::Reply list = Call(ro, "GET", "/consortium/");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(json::parse(list.body).size(), 1u);
  Expect(*s_, ro,
         {{"POST", "/api/v1/consortium/" + id + "/invites/", "{}", 403, "missing required scope: graph:write"},
          {"DELETE", "/api/v1/consortium/" + id + "/membership/", "", 403, "missing required scope: graph:write"}},
         "read-only key");
  EXPECT_TRUE(Eventually([&] {
    // One event for each of the two refused requests. The successful GET must not have produced
    // any, or the count would pass two.
    return Count("security_events", "event_type = 'scope_denial' AND request_path LIKE '/api/v1/consortium/%'") == "2";
  }));
}

TEST_P(ConsortiumE2E, ReshareNeedsABrokerAndAWriter) {
  const std::string id = NewConsortium();
  // This server's broker address is whatever the deployment derives; without
  // a signing key a reshare cannot be signed either way.
  probe::Reply r = Call(admin_, "POST", "/consortium/" + id + "/request-reshare/", R"({"senders":["x"]})");
  // The sender "x" is no valid UUID, but the answer is still 503: the server's own setup is
  // checked before the list of senders.
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_TRUE(ErrorText(r) == "broker not configured" || ErrorText(r) == "signing key not loaded") << r.body;
}

// Each test above runs once per database. The name function puts the parameter into the test name,
// so a failure shows which database it came from; gtest allows letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(Backends, ConsortiumE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// A server whose federation is off: the reshare route says so before it reads
// anything else.
class ConsortiumNoBrokerE2E : public BackendTest {};

TEST_P(ConsortiumNoBrokerE2E, ReshareAnswersBrokerNotConfigured) {
  BackendServer s(GetParam(), {"--test", "--broker-url", ""});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers h = SignIn(s);
  // The id is malformed and the body is empty, and each of them gives a 400 where a broker and a
  // key are configured. Getting 503 here proves that the broker check comes before both.
  probe::Reply r = s.Do("POST", "/api/v1/consortium/nope/request-reshare/", h, "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorText(r), "broker not configured");
}

// A server with an installation signing key and a broker address nobody
// answers at: the reshare route's own checks, and each sender's failure
// reported.
class ConsortiumSignedE2E : public BackendTest {};

TEST_P(ConsortiumSignedE2E, ReshareChecksTheCallerAndReportsEachSender) {
  BackendServer s(GetParam(), {"--test", "--broker-url", "http://127.0.0.1:1"},
                  {{"NQDB_E2E_SIGNING_SEED", std::string(64, '7')}});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers admin = SignIn(s);
  // This fixture starts from BackendTest and runs its own server, so nothing from the SetUp of
  // ConsortiumE2E is there. The tenants and users have to be inserted again.
  for (const auto& [id, name] : {std::pair{kBetaTenant, "Beta"}, {kGammaTenant, "Gamma"}}) {
    s.Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + id + "', " + kJoinTime + ", " +
          kJoinTime + ", '" + name + "')");
  }
  AddOperator(s, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kBetaTenant);
  AddOperator(s, "00000000-0000-4000-8000-0000000000b3", "b-reader@example.com", kBetaTenant);
  AddOperator(s, "00000000-0000-4000-8000-0000000000c1", "c-admin@example.com", kGammaTenant);
  s.Sql("UPDATE users SET org_role = 'org_admin' WHERE email IN ('b-admin@example.com', 'c-admin@example.com')");
  // The reader belongs to Beta, which becomes a member below, and is given read permission alone.
  // That way its refusal can come from the missing write permission and not from the membership.
  // The last id must match the one passed to AddOperator.
  s.Sql("INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, permission, "
        "role_assignment_user) VALUES ('00000000-0000-4000-8000-0000000000e1', " + kJoinTime + ", " + kJoinTime +
        ", 'white', false, 'org_read', '" + kBetaTenant + "', 'r', '00000000-0000-4000-8000-0000000000b3')");
  const probe::Headers b = SignIn(s, "b-admin@example.com"), reader = SignIn(s, "b-reader@example.com"),
                       c = SignIn(s, "c-admin@example.com");
  probe::Reply made = s.Do("POST", "/api/v1/consortium/", admin, R"({"name":"Ring"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = json::parse(made.body)["id"];
  // The same three steps as Admit, written out because that helper belongs to the other fixture
  // and its server. Gamma is left outside, which the checks below rely on.
  const json inv = json::parse(s.Do("POST", "/api/v1/consortium/" + id + "/invites/", admin, "{}").body);
  ASSERT_EQ(s.Do("POST", "/api/v1/consortium/invites/" + inv["token"].get<std::string>() + "/accept/", b).status, 200);
  ASSERT_EQ(s.Do("POST", "/api/v1/consortium/" + id + "/invites/" + inv["invite_id"].get<std::string>() + "/approve/",
                 admin).status,
            201);

  const std::string path = "/api/v1/consortium/" + id + "/request-reshare/";
  // The administrator's tenant is a member with write access, so these requests reach the checks
  // of the id and the body. An empty list of senders is treated like a missing one.
  Expect(s, admin,
         {{"POST", "/api/v1/consortium/nope/request-reshare/", R"({"senders":["x"]})", 400, "invalid consortium id"},
          {"POST", path, "", 400, "invalid request body"},
          {"POST", path, R"({"senders":[]})", 400, "senders list is required"},
          {"POST", path, R"({"senders":["x"],"extra":1})", 400, kUnknownFieldText}});
  Expect(s, reader, {{"POST", path, R"({"senders":["x"]})", 403, "write permission required"}}, "org_read member");
  Expect(s, c, {{"POST", path, R"({"senders":["x"]})", 403, "you are not a member of this consortium"}}, "stranger");

  // Gamma is no member: nothing is sealed for it, so the broker is not asked.
  probe::Reply r =
      s.Do("POST", path, b, json{{"since_seq", 5}, {"senders", {tenant_of(s), "x", kGammaTenant}}}.dump());
  // The request as a whole succeeds even though no sender could be reached. Failures are reported
  // per sender in the body and not through the status.
  ASSERT_EQ(r.status, 200) << r.body;
  // The order is read from the raw reply, since the parsed object would list the keys
  // alphabetically, with "failed" first.
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"sent_to", "failed", "failures"}));
  const json got = json::parse(r.body);
  EXPECT_EQ(got["sent_to"], 0);
  // The three senders fail for three different reasons: the administrator's tenant is a member but
  // needs the broker, "x" is no UUID, and Gamma is not a member. One bad entry does not stop the
  // others from being handled.
  EXPECT_EQ(got["failed"], 3);
  EXPECT_EQ(got["failures"]["x"], "invalid uuid");
  EXPECT_EQ(got["failures"][kGammaTenant], "not a member of this consortium");
  // The relay reaches for the broker, which nobody answers at.
  EXPECT_EQ(got["failures"][tenant_of(s)].get<std::string>().rfind(
                "pki lookup for " + tenant_of(s) + ": could not reach broker", 0),
            0u)
      << got.dump();
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsortiumSignedE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Backends, ConsortiumNoBrokerE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
