// Cluster governance over the database: the governing mode of a tenant and of
// a cluster node's tenant, exempt actors, the first owner of a new cluster,
// and who hears about a change, on each database backend.
#include "graph/clusterown_store.h"

#include "data/data_fixture.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"

namespace nq::clusterown {
namespace {

// Helpers save one row each through client_ and hand back only its ID, so a test can link rows
// without keeping the entities.
class ClusterGovernanceStore : public data::testing::DataTest {
 protected:
  // The mode is stored exactly as given, which lets a test save a spelling such as "Members-Only"
  // that no governing mode has.
  Uuid Tenant(const std::string& mode) {
    return Must(client_.Tenant().Create().SetName("t" + std::to_string(++seq_)).SetDefaultClusterMode(mode)
                    .Save(ctx_))->ID;
  }
  // An empty role or org_role leaves its setter uncalled, so the row is saved with that field
  // unset rather than with an empty value.
  Uuid User(const Uuid& tenant, const std::string& role, const std::string& org_role = "") {
    const std::string name = "u" + std::to_string(++seq_);
    auto b = client_.User().Create().SetEmail(name + "@x").SetUsername(name).SetFirstName("U").SetLastName("U")
                 .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(tenant);
    if (!role.empty()) b.SetRoleType(role);
    if (!org_role.empty()) b.SetOrgRole(org_role);
    return Must(b.Save(ctx_))->ID;
  }
  // Passing nullopt saves a node that belongs to no tenant, so there is no tenant to take a mode
  // from.
  Uuid Node(const std::optional<Uuid>& tenant, const std::string& type = "cluster") {
    auto b = client_.GraphNode().Create().SetTypeName(type);
    if (tenant) b.SetOrgID(*tenant);
    return Must(b.Save(ctx_))->ID;
  }
  // Shared by Tenant and User and raised before use, so names within a test don't repeat: a first
  // tenant is "t1" and a user made after it "u2".
  int seq_ = 0;
};
NQ_DATA_BACKENDS(ClusterGovernanceStore);

// A mode read through a node must equal the mode read from its tenant directly, so both lookups
// are checked against the same table row.
TEST_P(ClusterGovernanceStore, ModeOfATenantAndOfTheTenantOwningANode) {
  const struct {
    const char* stored;
    std::string_view governs;
  } modes[] = {
      {"members-only", kModeMembersOnly},
      {"review-required", kModeReviewRequired},
      {"open", kModeOpen},
      {"Members-Only", kModeOpen},
      {"", kModeOpen},
  };
  for (const auto& m : modes) {
    const Uuid t = Tenant(m.stored);
    EXPECT_EQ(EffectiveMode(client_, ctx_, t), m.governs) << m.stored;
    // Any node of the tenant, whatever its type.
    EXPECT_EQ(EffectiveModeForCluster(client_, ctx_, Node(t, "ipv4")), m.governs) << m.stored;
  }
  // A nil ID, an ID with no row and a node without a tenant all fall back to open instead of
  // reporting an error.
  EXPECT_EQ(EffectiveMode(client_, ctx_, Uuid()), kModeOpen);
  EXPECT_EQ(EffectiveMode(client_, ctx_, Uuid::New()), kModeOpen);
  EXPECT_EQ(EffectiveModeForCluster(client_, ctx_, Uuid()), kModeOpen);
  EXPECT_EQ(EffectiveModeForCluster(client_, ctx_, Uuid::New()), kModeOpen);
  EXPECT_EQ(EffectiveModeForCluster(client_, ctx_, Node(std::nullopt)), kModeOpen);
}

TEST_P(ClusterGovernanceStore, ExemptActorsAreAdminsAndOrganisationAdminOperators) {
  const Uuid t = Tenant("members-only");
  // The admin role is enough alone, while org_admin counts only together with operator: a
  // researcher holding org_admin is still bound by the mode.
  const struct {
    const char* role;
    const char* org_role;
    bool exempt;
  } users[] = {
      {"admin", "", true},
      {"operator", "org_admin", true},
      {"operator", "", false},
      {"researcher", "org_admin", false},
      {"", "", false},
  };
  for (const auto& u : users) {
    EXPECT_EQ(IsActorAdmin(client_, ctx_, User(t, u.role, u.org_role)), u.exempt) << u.role << "/" << u.org_role;
  }
  // An actor that is nil or has no row is not exempt, so a failed lookup never grants the
  // exemption.
  EXPECT_FALSE(IsActorAdmin(client_, ctx_, Uuid()));
  EXPECT_FALSE(IsActorAdmin(client_, ctx_, Uuid::New()));
}

TEST_P(ClusterGovernanceStore, BootstrapGivesAGovernedNewClusterItsCreatorOnce) {
  namespace co = data::clusterownership;
  const Uuid governed = Tenant("review-required"), open = Tenant("open");
  const Uuid creator = User(governed, "operator");
  const Uuid cluster = Node(governed);

  // The result carries the ID of the ownership record made, or a nil ID when none was needed, so
  // success alone does not tell that a record exists.
  auto made = BootstrapOwner(client_, ctx_, governed, creator, cluster);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_FALSE(made->IsNil());
  auto rec = Must(client_.ClusterOwnership().Query().Where(co::ID(*made)).With(co::OwnerUsers).Only(ctx_));
  EXPECT_EQ(rec->FkClusterOwnershipCluster(), cluster);
  ASSERT_EQ(rec->Edges.OwnerUsers.size(), 1u);
  EXPECT_EQ(rec->Edges.OwnerUsers[0]->ID, creator);
  // The creator becomes a direct owner user, with no owner group; the record starts unenforced and
  // with an empty mode of its own.
  EXPECT_FALSE(rec->Enforced);
  EXPECT_EQ(rec->Mode, "");
  EXPECT_FALSE(rec->FkClusterOwnershipOwnerGroup().has_value());

  // Nothing more: a cluster that has a record, open governance, or no creator or cluster.
  const std::pair<const char*, Result<Uuid>> none[] = {
      {"already owned", BootstrapOwner(client_, ctx_, governed, User(governed, "operator"), cluster)},
      {"open", BootstrapOwner(client_, ctx_, open, creator, Node(open))},
      {"no creator", BootstrapOwner(client_, ctx_, governed, Uuid(), Node(governed))},
      {"no cluster", BootstrapOwner(client_, ctx_, governed, creator, Uuid())},
  };
  // All four calls have already run while the array was being filled. Each must succeed with a nil
  // ID, and ok() is asserted first because r-> needs a value.
  for (const auto& [name, r] : none) {
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().Message();
    EXPECT_TRUE(r->IsNil()) << name;
  }
  // Counts the whole table, so a record left behind by one of the four calls would show even
  // though that call returned a nil ID.
  EXPECT_EQ(Must(client_.ClusterOwnership().Query().Count(ctx_)), 1);
}

TEST_P(ClusterGovernanceStore, RecipientsAreOwnersThenMembersThenTheGroupAdminEachOnce) {
  namespace co = data::clusterownership;
  const Uuid t = Tenant("members-only");
  // Each user reaches the recipients by a different route: "both" is a direct owner and a group
  // member, "member" is only in the group, and "admin" only administers it.
  const Uuid both = User(t, "operator"), member = User(t, "operator"), admin = User(t, "operator");
  const Uuid group = Must(client_.UserGroup().Create().SetName("g").SetTenantID(t).SetAdminID(admin)
                              .AddMemberIDs({both, member}).Save(ctx_))->ID;
  const Uuid cluster = Node(t);
  // The owner list names the same user twice on purpose; the record read back below must hold that
  // user once.
  auto made = Must(ReplaceOwnership(client_, ctx_, cluster, {group, {both, both}, true}));
  EXPECT_TRUE(made->Enforced);

  auto q = client_.ClusterOwnership().Query().Where(co::ID(made->ID));
  auto rec = Must(EagerOwners(q).Only(ctx_));
  ASSERT_EQ(rec->Edges.OwnerUsers.size(), 1u);
  ASSERT_TRUE(rec->Edges.OwnerGroup);
  // An edge that was not loaded reads as null even though the group has an admin, so this shows
  // what EagerOwners fetched, not what is stored.
  EXPECT_FALSE(rec->Edges.OwnerGroup->Edges.Admin) << "the group's admin is not loaded for decisions";
  // With the admin loaded, as the notifier loads it.
  auto full = Must(client_.ClusterOwnership().Query().Where(co::ID(made->ID)).With(co::OwnerUsers)
                       .With(co::OwnerGroup, [](data::UserGroupQuery& g) {
                         g.With(data::usergroup::Members).With(data::usergroup::Admin);
                       })
                       .Only(ctx_));
  // The sources in order are owner [both], members [both, member] and admin [admin]. The second
  // "both" is dropped at its later place, leaving three recipients.
  auto got = Recipients(full.get());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], both);
  EXPECT_EQ(got[1], member);
  EXPECT_EQ(got[2], admin);
  // A missing record is accepted and gives an empty list, so callers need no null check of their
  // own.
  EXPECT_TRUE(Recipients(nullptr).empty());
}

}  // namespace
}  // namespace nq::clusterown
