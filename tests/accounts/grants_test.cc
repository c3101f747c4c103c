// A user's grants are the assignments whose own user edge points at the user;
// the user's separate role_assignments column never grants anything.
#include "accounts/org/grants.h"
#include "data/data_fixture.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/must.h"

namespace nq::accounts {
namespace {

class AccountsGrants : public data::testing::DataTest {
 protected:
  std::shared_ptr<data::User> NewUser(const std::string& name, const Uuid& tenant) {
    return Must(client_.User().Create().SetEmail(name + "@example.test").SetUsername(name)
        .SetFirstName("").SetLastName("").SetPassword("").SetEnabled(true).SetSessionExpire(Time())
        .SetRoleType("admin").SetTenantID(tenant).Save(ctx_));
  }
  Uuid PlatformGrant(const std::shared_ptr<data::User>& holder, const Uuid& tenant) {
    auto c = client_.RoleAssignment().Create().SetScopeType("tenant").SetScopeID(tenant).SetPermission("rwa");
    if (holder) c.SetUserID(holder->ID);
    return Must(c.Save(ctx_))->ID;
  }
  // Points the user's own role_assignments column of grant `id` at `u`.
  void AlsoListUnder(const Uuid& id, const std::shared_ptr<data::User>& u) {
    Sql("UPDATE role_assignments SET user_role_assignments = ? WHERE id = ?", {u->ID.String(), id.String()});
  }
  std::vector<Uuid> Ids(const Result<RoleAssignments>& r) {
    EXPECT_TRUE(r.ok()) << r.error().Message();
    std::vector<Uuid> out;
    if (r.ok()) for (const auto& ra : *r) out.push_back(ra->ID);
    return out;
  }
};

TEST_P(AccountsGrants, ReadThroughTheAssignmentsOwnUserEdge) {
  const Uuid tenant = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
  auto holder = NewUser("holder", tenant), listed = NewUser("listed", tenant), stray = NewUser("stray", tenant);
  const Uuid held = PlatformGrant(holder, tenant);
  // The other column naming someone else grants that one nothing.
  AlsoListUnder(held, listed);
  const Uuid orphan = PlatformGrant(nullptr, tenant);
  AlsoListUnder(orphan, stray);

  EXPECT_EQ(Ids(LoadGrants(ctx_, client_, holder->ID)), std::vector<Uuid>{held});
  for (const auto& u : {listed, stray}) {
    auto grants = LoadGrants(ctx_, client_, u->ID);
    EXPECT_EQ(Ids(grants), std::vector<Uuid>{}) << u->Email;
    EXPECT_FALSE(IsAdmin(*grants)) << u->Email;
  }
  EXPECT_TRUE(IsAdmin(*LoadGrants(ctx_, client_, holder->ID)));
}

NQ_DATA_BACKENDS(AccountsGrants);

}  // namespace
}  // namespace nq::accounts
