// Role checks and capability flags over records held in memory.
#include "accounts/org/capabilities.h"
#include "accounts/org/roles.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <gtest/gtest.h>

namespace nq::accounts {
namespace {

// Made in memory and never saved. It has just the scope, the scope's id and the permission
// letters.
std::shared_ptr<data::RoleAssignment> RA(std::string scope, Uuid id, std::string perm) {
  auto ra = std::make_shared<data::RoleAssignment>();
  ra->ScopeType = std::move(scope);
  ra->ScopeID = id;
  ra->Permission = std::move(perm);
  return ra;
}

// Describes a user without ids, so the table can be written before any exist. MakeUser turns each
// grant's flag into one of two tenant ids.
struct UserShape {
  std::string role_type, org_role;
  bool with_tenant = true;
  std::vector<std::tuple<std::string, bool, std::string>> grants;  // scope, own tenant?, letters
};

data::User MakeUser(const UserShape& s, const Uuid& own, const Uuid& other) {
  data::User u;
  u.RoleType = s.role_type;
  u.OrgRole = s.org_role;
  // Without a tenant the edge stays null, while the grants below are still added. That case shows
  // that grants count for nothing when the user's own tenant is not loaded.
  if (s.with_tenant) {
    u.Edges.Tenant = std::make_shared<data::Tenant>();
    u.Edges.Tenant->ID = own;
  }
  for (const auto& [scope, on_own, letters] : s.grants) u.Edges.RoleAssignments.push_back(RA(scope, on_own ? own : other, letters));
  return u;
}

TEST(AccountsRoles, UserForms) {
  const Uuid own = Uuid::New(), other = Uuid::New();
  // The flags are the expected answers in the order of the five checks below. "org_admin" counts
  // together with the role type "operator" but not with "researcher", and "Admin" is not "admin".
  // A grant must be for the user's own tenant and hold the letter a: "rw" on graph fails, while
  // "a" alone is enough for api_admin.
  struct Case {
    const char* name;
    UserShape user;
    bool org, graph, consortium, api, cluster;
  } cases[] = {
      {"operator org admin, no grants", {"operator", "org_admin", true, {}}, true, true, true, true, true},
      {"admin role type", {"admin", "", true, {}}, true, true, true, true, true},
      {"researcher with org_admin", {"researcher", "org_admin", true, {}}, false, false, false, false, false},
      {"case matters", {"Admin", "", true, {}}, false, false, false, false, false},
      {"graph rwa on own tenant", {"operator", "", true, {{"graph", true, "rwa"}}}, false, true, false, false, false},
      {"graph rwa on another tenant", {"operator", "", true, {{"graph", false, "rwa"}}}, false, false, false, false, false},
      {"graph rw only", {"operator", "", true, {{"graph", true, "rw"}}}, false, false, false, false, false},
      {"grants without a loaded tenant",
       {"operator", "", false, {{"graph", true, "rwa"}, {"api_admin", true, "rwa"}}}, false, false, false, false, false},
      {"delegated roles", {"operator", "", true, {{"consortium", true, "rwa"}, {"api_admin", true, "a"}, {"cluster_admin", true, "rwa"}}},
       false, false, true, true, true},
  };
  for (const auto& c : cases) {
    data::User u = MakeUser(c.user, own, other);
    EXPECT_EQ(IsOrgAdmin(u), c.org) << c.name;
    EXPECT_EQ(IsGraphAdminUser(u), c.graph) << c.name;
    EXPECT_EQ(IsConsortiumAdminUser(u), c.consortium) << c.name;
    EXPECT_EQ(IsAPIAdminUser(u), c.api) << c.name;
    EXPECT_EQ(IsClusterAdminUser(u), c.cluster) << c.name;
  }
}

TEST(AccountsRoles, AssignmentChecks) {
  const Uuid t = Uuid::New();
  RoleAssignments rw = {RA("graph", t, "rw")};
  EXPECT_TRUE(HasPermission(rw, "graph", "w", t));
  EXPECT_FALSE(IsGraphAdmin(rw, t));
  // An empty letter asks just whether there is an assignment for this scope and id. The next line
  // shows that the id must still match.
  EXPECT_TRUE(HasPermission(rw, "graph", "", t));
  EXPECT_FALSE(HasPermission(rw, "graph", "", Uuid::New()));
  // No tenant is passed to IsAdmin, so a full grant on any tenant id will do. The two lines after
  // it lack the letter a and the tenant scope in turn.
  EXPECT_TRUE(IsAdmin({RA("tenant", Uuid::New(), "rwa")}));
  EXPECT_FALSE(IsAdmin({RA("tenant", t, "rw")}));
  EXPECT_FALSE(IsAdmin({RA("graph", t, "rwa")}));
}

// Sets the four text inputs. The operator settings and the cluster flag keep their defaults until
// a test changes them.
ComputeInput In(std::string role_type, std::string org_role = "", std::string email = "",
                std::string deployment = "") {
  ComputeInput in;
  in.role_type = std::move(role_type);
  in.org_role = std::move(org_role);
  in.email = std::move(email);
  in.deployment = std::move(deployment);
  return in;
}

TEST(AccountsCapabilities, RulesByRoleAndDeployment) {
  ComputeInput admin_local = In("admin", "", "a@corp.test", "local");
  Capabilities c = Compute(admin_local);
  EXPECT_TRUE(c.can_manage_org_users && c.can_use_skill_auto_link && c.can_configure_attribution);
  // Joined with ||, so the expectation holds only if all three flags are off. The && above
  // likewise needs all of its flags on.
  EXPECT_FALSE(c.can_see_platform_admin || c.can_see_reconciliation || c.can_browse_bounties);
  EXPECT_EQ(c.default_landing_path, "/dashboard");

  // A copy of the local admin with the deployment changed, so flags that differ from the first
  // result come from hosting or the setting below.
  ComputeInput hosted = admin_local;
  hosted.deployment = "hosted";
  hosted.op.stripe_configured = false;
  c = Compute(hosted);
  EXPECT_TRUE(c.can_see_platform_admin);
  EXPECT_FALSE(c.can_see_feedback_inbox) << "no forgejo";
  EXPECT_FALSE(c.can_see_reconciliation) << "no stripe";

  ComputeInput researcher = In("researcher", "", "", "hosted");
  // The researcher's bounty flags are checked with the marketplace switched on, so this has to be
  // set before Compute runs.
  researcher.op.marketplace_available = true;
  c = Compute(researcher);
  EXPECT_EQ(c.default_landing_path, "/bounty");
  EXPECT_TRUE(c.can_view_docs && c.can_use_nqql && c.should_see_welcome_flow && c.can_submit_to_bounties);
  EXPECT_FALSE(c.can_view_dashboard || c.can_use_stripe_connect);

  ComputeInput free_mail = In("operator", "org_admin", "boss@GMail.com");
  EXPECT_FALSE(Compute(free_mail).can_configure_attribution);
  // An address without an @ has no domain and is not taken for a free provider, so the flag comes
  // back on.
  free_mail.email = "no-at-sign";
  EXPECT_TRUE(Compute(free_mail).can_configure_attribution);

  // This operator has no organization role. The cluster flag reaches Compute as a ready answer,
  // which is why no grants are needed here.
  ComputeInput cluster = In("operator");
  cluster.cluster_admin = true;
  c = Compute(cluster);
  EXPECT_TRUE(c.can_administer_clusters && c.can_review_owned_clusters && c.can_see_settings);
}

TEST(AccountsCapabilities, HasReadsBooleanKeysOnly) {
  Capabilities c = Compute(In("operator"));
  EXPECT_TRUE(c.Has("can_view_graph"));
  EXPECT_FALSE(c.Has("can_manage_plugins"));
  // This key does exist but holds text, so Has answers false, just as it does for an unknown name
  // on the next line.
  EXPECT_FALSE(c.Has("default_landing_path"));
  EXPECT_FALSE(c.Has("no_such_flag"));
  auto j = c.ToJSON();
  // The count must change with every key added to or removed from the output. The first and last
  // keys pin the order, which is not alphabetical: "can_browse_bounties" would sort ahead of the
  // first.
  EXPECT_EQ(j.size(), 65u);
  EXPECT_EQ(j.begin().key(), "can_see_feedback_inbox");
  EXPECT_EQ(std::prev(j.end()).key(), "is_dev_environment");
}

}  // namespace
}  // namespace nq::accounts
