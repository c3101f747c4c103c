// Who may do what in a consortium, against the real nqdb on each database:
// the platform administrator that start-up seeds (public consortia, their
// discovery, joining and approval), the owner organisation's members without
// the consortium-administrator right (no admission, but the pending lists),
// a delegated consortium administrator, and the graph's share link refusing a
// TLP red node.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace nq::e2e::rights {
namespace {

using nlohmann::json;

// This literal carries its own SQL quotes, as does kZeroTime, so both are spliced into statements
// bare.
const std::string kT0 = "'2026-01-01T00:00:00Z'";
// A membership row holding this value in joined_at has not been admitted yet. AddJoinRequest
// writes it and ActiveMembers filters it out.
const std::string kZeroTime = "'0001-01-01T00:00:00.000000000Z'";
// The ids below carry no quotes because they serve both in URL paths and in SQL; each statement
// adds the quotes itself.
const std::string kBeta = "00000000-0000-4000-8000-0000000000b0";
const std::string kGamma = "00000000-0000-4000-8000-0000000000c0";
const std::string kGammaRequest = "00000000-0000-4000-8000-00000000cc01";
// The exact refusal text shared by all four admission calls in
// OnlyTheConsortiumAdministratorAdmits.
const std::string kRoleRequired = "consortium admin role required";

// Runs a statement that should return no rows. Silence or a command tag counts as success, and any
// other output, such as a database's error text, fails the test and is printed with the statement.
void Exec(const BackendServer& s, const std::string& sql) {
  const std::string out = s.Sql(sql);
  // Only the start of the output is compared, so the row counts in a tag such as "INSERT 0 1" do
  // not matter.
  EXPECT_TRUE(out.empty() || out.rfind("INSERT", 0) == 0 || out.rfind("UPDATE", 0) == 0) << sql << ": " << out;
}

// Reads the tenant id straight from the user row; without an email it answers for the seeded
// administrator.
std::string TenantOf(const BackendServer& s, const std::string& email = kAdminEmail) {
  return s.Sql("SELECT user_tenant FROM users WHERE email = '" + email + "'");
}

// The name goes between single quotes unescaped, so it must not contain one itself.
void AddTenant(const BackendServer& s, const std::string& id, const std::string& name) {
  Exec(s, "INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + id + "', " + kT0 + ", " + kT0 + ", '" +
              name + "')");
}

// An organisation administrator of `tenant`, signed in.
probe::Headers OrgAdmin(const BackendServer& s, const std::string& id, const std::string& email,
                        const std::string& tenant) {
  // The order matters: the user row must exist before the UPDATE can find it by email, and the
  // role is set before signing in, so the session starts with it in place.
  AddOperator(s, id, email, tenant);
  Exec(s, "UPDATE users SET org_role = 'org_admin' WHERE email = '" + email + "'");
  return SignIn(s, email);
}

// A grant as every writer stores it: only the assignment's own user column.
void Grant(const BackendServer& s, const std::string& id, const std::string& user, const std::string& scope_type,
           const std::string& tenant, const std::string& permission) {
  // The tenant goes into scope_id whatever the scope type is. (1=0) is a false value that both
  // databases accept, where a plain 0 would not fit a PostgreSQL boolean column.
  Exec(s, "INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, permission, "
          "role_assignment_user) VALUES ('" + id + "', " + kT0 + ", " + kT0 + ", 'white', (1=0), '" + scope_type +
              "', '" + tenant + "', '" + permission + "', '" + user + "')");
}

// A membership of `tenant` still waiting for the owner (a join request).
void AddJoinRequest(const BackendServer& s, const std::string& id, const std::string& consortium,
                    const std::string& tenant) {
  // The column consortium_memberships, named like its table, holds the consortium's id. With
  // joined_at and revoked_at both at the zero time the row is neither admitted nor revoked, which
  // is the state the approve route expects.
  Exec(s, "INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
          "consortium_memberships, consortium_membership_tenant) VALUES ('" + id + "', " + kT0 + ", " + kT0 + ", " +
              kZeroTime + ", " + kZeroTime + ", 'member', '" + consortium + "', '" + tenant + "')");
}

// Parses without throwing: a malformed body gives a discarded value. Indexing that value by key
// does throw, which is why callers assert the status before they read a field.
json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

// Adds the /api/v1 prefix, so callers pass the path from the resource onwards.
probe::Reply Api(const BackendServer& s, const probe::Headers& h, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  return s.Do(method, "/api/v1" + path, h, body);
}

class PlatformAdminE2E : public BackendTest {};

// The administrator made at start-up with --platform-tenant holds a platform
// grant through the assignment's own user edge; that grant is what counts.
TEST_P(PlatformAdminE2E, SeededAdministratorOpensPublicConsortia) {
  // This test starts its own server because the platform grant depends on the --platform-tenant
  // option.
  BackendServer s(GetParam(), {"--test", "--platform-tenant", "platform"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  // With no row using this column, none of the successes below can come from it; the
  // administrator's rights must be found through role_assignment_user.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM role_assignments WHERE user_role_assignments IS NOT NULL"), "0");
  const probe::Headers admin = SignIn(s);
  AddTenant(s, kBeta, "Beta");
  // Beta's administrator holds the org_admin role but no platform grant. That makes it the joining
  // party here and, in the last check, the one refused a public consortium.
  const probe::Headers beta = OrgAdmin(s, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kBeta);

  probe::Reply open = Api(s, admin, "POST", "/consortium/", R"({"name":"Open","visibility":"public_auto_join"})");
  ASSERT_EQ(open.status, 201) << open.body;
  probe::Reply asked = Api(s, admin, "POST", "/consortium/", R"({"name":"Asked","visibility":"public"})");
  ASSERT_EQ(asked.status, 201) << asked.body;
  // Created without a visibility and made public afterwards through the PUT, so the platform right
  // is exercised on the change as well as on creation.
  probe::Reply later = Api(s, admin, "POST", "/consortium/", R"({"name":"Later"})");
  ASSERT_EQ(later.status, 201) << later.body;
  // The three 201 checks above must come first: converting a missing id to a string would throw
  // instead of failing with the reply's text.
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
  // Each id is looked up in the list rather than the whole list compared, so neither the order nor
  // further public consortia affect the result.
  for (const std::string& id : {open_id, asked_id, later_id}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " in " << found.body;
  }
  // A public_auto_join consortium admits at once with 200, while the plain public one below
  // answers 202 and leaves a request for its owner.
  EXPECT_EQ(Api(s, beta, "POST", "/consortium/" + open_id + "/join/").status, 200);
  probe::Reply request = Api(s, beta, "POST", "/consortium/" + asked_id + "/join/");
  ASSERT_EQ(request.status, 202) << request.body;
  // The id in the 202 reply is the membership's, and the approve route takes it as the member to
  // admit.
  probe::Reply approved = Api(s, admin, "POST", "/consortium/" + asked_id + "/members/" +
                                                    Body(request)["id"].get<std::string>() + "/approve/");
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(Api(s, beta, "GET", "/consortium/" + asked_id + "/").status, 200);

  // An organisation administrator without the grant still may not.
  EXPECT_EQ(ErrorText(Api(s, beta, "POST", "/consortium/", R"({"name":"x","visibility":"public"})")),
            "only platform admins can create public consortiums");
}

// The administrator's tenant owns a consortium; Beta holds an accepted
// invitation waiting for approval and Gamma a join request.
class AdmissionE2E : public SignedInTest {
 protected:
  // The base SetUp must run first because it provides s_ and admin_. A fatal failure or a skip
  // there only returns from the base function, so it has to be checked here before s_ is
  // dereferenced.
  void SetUp() override {
    SignedInTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string tenant = TenantOf(*s_);
    AddTenant(*s_, kBeta, "Beta");
    AddTenant(*s_, kGamma, "Gamma");
    beta_ = OrgAdmin(*s_, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kBeta);
    // One row for each kind of member: no grant at all, a read grant on the organisation, and the
    // full consortium grant. A null scope means that no assignment is written.
    const struct {
      const char* id;
      const char* email;
      const char* scope;  // the one grant held, if any
      const char* letters;
    } members[] = {{"00000000-0000-4000-8000-0000000000a1", "a-op@example.com", nullptr, nullptr},
                   {"00000000-0000-4000-8000-0000000000a2", "a-reader@example.com", "org_read", "r"},
                   {"00000000-0000-4000-8000-0000000000a3", "a-cadmin@example.com", "consortium", "rwa"}};
    // Counts grants, not members, so the reader's assignment id ends in e1 and the consortium
    // administrator's in e2. The prefix leaves room for one digit, which keeps the id a
    // well-formed UUID for up to nine grants.
    int n = 0;
    for (const auto& m : members) {
      AddOperator(*s_, m.id, m.email);
      if (m.scope) Grant(*s_, "00000000-0000-4000-8000-0000000000e" + std::to_string(++n), m.id, m.scope, tenant, m.letters);
    }
    // The sign-ins follow the inserts, so each session begins with its user's grants already
    // stored.
    op_ = SignIn(*s_, "a-op@example.com");
    reader_ = SignIn(*s_, "a-reader@example.com");
    cadmin_ = SignIn(*s_, "a-cadmin@example.com");

    probe::Reply made = Call(admin_, "POST", "/consortium/", R"({"name":"Ring"})");
    ASSERT_EQ(made.status, 201) << made.body;
    id_ = Body(made)["id"];
    // The reply carries two handles: invite_id names the invitation in the approve and delete
    // routes, and the token is what the invited organisation presents to accept it.
    probe::Reply inv = Call(admin_, "POST", "/consortium/" + id_ + "/invites/", "{}");
    ASSERT_EQ(inv.status, 201) << inv.body;
    invite_ = Body(inv)["invite_id"];
    // Accepting does not yet make Beta a member. The invitation now waits for the owner's
    // approval, which is the state the tests start from.
    ASSERT_EQ(Call(beta_, "POST", "/consortium/invites/" + Body(inv)["token"].get<std::string>() + "/accept/").status,
              200);
    AddJoinRequest(*s_, kGammaRequest, id_, kGamma);
  }
  // Counts the admitted members of the consortium. The zero time lies before 1970, so pending rows
  // drop out: the count is 1 with only the owner and 3 once Beta and Gamma are in. The result is
  // the text that the SQL helper returns, hence the comparison with strings.
  std::string ActiveMembers() {
    return s_->Sql("SELECT count(*) FROM consortium_memberships WHERE consortium_memberships = '" + id_ +
                   "' AND joined_at > '1970-01-01'");
  }

  probe::Headers beta_, op_, reader_, cadmin_;
  std::string id_, invite_;
};

// The refusals run first, while the invitation and the request are both still pending; the
// delegated administrator then admits exactly those two.
TEST_P(AdmissionE2E, OnlyTheConsortiumAdministratorAdmits) {
  // Expect sends its paths as they are, so this one includes the /api/v1 prefix that Call adds by
  // itself.
  const std::string base = "/api/v1/consortium/" + id_;
  // Taken before the refused calls, so that an invitation created or deleted in spite of a 403
  // would show up as a changed count.
  const std::string invites = s_->Sql("SELECT count(*) FROM consortium_invites");
  // Neither user holds the consortium grant. The reader's org_read assignment must not count
  // towards admission, so it gets the same answers as the user without any.
  for (const auto& [who, h] : {std::pair{"operator", &op_}, {"org_read", &reader_}}) {
    Expect(*s_, *h,
           {{"POST", base + "/invites/", "{}", 403, kRoleRequired},
            {"POST", base + "/invites/" + invite_ + "/approve/", "", 403, kRoleRequired},
            {"DELETE", base + "/invites/" + invite_ + "/", "", 403, kRoleRequired},
            {"POST", base + "/members/" + kGammaRequest + "/approve/", "", 403, kRoleRequired}},
           who);
    // The pending lists stay readable for the owner's members.
    probe::Reply pending = Call(*h, "GET", "/consortium/" + id_ + "/invites/pending/");
    EXPECT_EQ(pending.status, 200) << who << ": " << pending.body;
    // The one entry is Beta's accepted invitation.
    EXPECT_EQ(Body(pending).size(), 1u) << who << ": " << pending.body;
    probe::Reply requests = Call(*h, "GET", "/consortium/" + id_ + "/join-requests/");
    EXPECT_EQ(requests.status, 200) << who << ": " << requests.body;
    // The one entry is Gamma's join request, as Beta came in through an invitation and is not
    // listed here.
    EXPECT_EQ(Body(requests).size(), 1u) << who << ": " << requests.body;
  }
  // Still only the owner: the refused approvals left no trace in the memberships.
  EXPECT_EQ(ActiveMembers(), "1");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM consortium_invites"), invites);
  // An accepted but unapproved invitation gives no access, and the answer is 404 rather than 403.
  EXPECT_EQ(Call(beta_, "GET", "/consortium/" + id_ + "/").status, 404);

  // A delegated consortium administrator of the owner admits both.
  probe::Reply approved = Call(cadmin_, "POST", "/consortium/" + id_ + "/invites/" + invite_ + "/approve/");
  // Approving an invitation answers 201, whereas approving a join request, whose membership row
  // already exists, answers 200.
  EXPECT_EQ(approved.status, 201) << approved.body;
  probe::Reply joined = Call(cadmin_, "POST", "/consortium/" + id_ + "/members/" + kGammaRequest + "/approve/");
  EXPECT_EQ(joined.status, 200) << joined.body;
  // The owner, Beta and Gamma.
  EXPECT_EQ(ActiveMembers(), "3");
  // Creating and withdrawing are tried on a fresh invitation, since the first one has already been
  // used for Beta.
  probe::Reply another = Call(cadmin_, "POST", "/consortium/" + id_ + "/invites/", "{}");
  ASSERT_EQ(another.status, 201) << another.body;
  EXPECT_EQ(Call(cadmin_, "DELETE", "/consortium/" + id_ + "/invites/" + Body(another)["invite_id"].get<std::string>() + "/")
                .status,
            204);
}

class GraphShareE2E : public SignedInTest {};

TEST_P(GraphShareE2E, RedNodeIsNotLinked) {
  probe::Reply made = Call(admin_, "POST", "/consortium/", R"({"name":"Ring"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string consortium = Body(made)["id"];
  // Both nodes are built alike except for value and TLP, so a different outcome when sharing comes
  // down to the marking.
  auto node = [&](const std::string& value, const std::string& tlp) {
    return NewNode(json{{"type_name", "hbi"}, {"tlp", tlp}, {"properties", {{"value", value}, {"hash_type", "sha256"}}}});
  };
  const std::string red = node("r", "red"), amber = node("a", "amber");
  const std::string link = json{{"consortium_id", consortium}}.dump();
  // Reads the stored link instead of trusting the reply. An unset column prints as nothing, so ""
  // means not linked.
  auto linked = [&](const std::string& id) {
    return s_->Sql("SELECT graph_node_consortium FROM graph_nodes WHERE id = '" + id + "'");
  };

  Expect(*s_, admin_,
         {{"POST", "/api/v1/graph/nodes/" + red + "/share", link, 422, "TLP RED nodes cannot be shared across consortiums"}});
  // The 422 must also leave the row untouched.
  EXPECT_EQ(linked(red), "");
  // The amber node goes through the same route with the same body, which shows that the refusal
  // above was not caused by the consortium or the request.
  probe::Reply ok = Call(admin_, "POST", "/graph/nodes/" + amber + "/share", link);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(linked(amber), consortium);
  // A red node linked before can still be taken out.
  Exec(*s_, "UPDATE graph_nodes SET graph_node_consortium = '" + consortium + "' WHERE id = '" + red + "'");
  // The link had to be written by SQL because the route refuses it for a red node. An empty
  // consortium_id removes the link, and the TLP check must not stand in the way of that.
  probe::Reply cleared = Call(admin_, "POST", "/graph/nodes/" + red + "/share", R"({"consortium_id":""})");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(linked(red), "");
}

// Every test runs once on each database, and the generator puts the database's name into the test
// name in place of an index.
INSTANTIATE_TEST_SUITE_P(Backends, PlatformAdminE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, AdmissionE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, GraphShareE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e::rights
