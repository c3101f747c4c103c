// Notification fan-outs over a real database: followers by level, cluster
// owners once each, consortium owners' administrators, and the read access a
// follower must still hold.
#include "accounts/notifications/notify.h"
#include "consortium/membership.h"
#include "data/data_fixture.h"
#include "data/gen/cluster_follow.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/notification.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"
#include "data/must.h"
#include "graph/read_access.h"

#include <algorithm>

namespace nq::accounts::notify {
namespace {

// The graph's read rule over the consortium's membership tests, as the edge handler hands it in.
Result<bool> CanRead(const Context& ctx, const data::Client& db, const data::GraphNode& node, const Uuid& tenant,
                     std::string_view clearance) {
  return graph::CanReadNode(ctx, db, consortium::GraphMemberships(), node, tenant, clearance);
}


// Each test gets client_ and ctx_ from the data fixture, and the helpers below store real rows
// through them.
class NotifyTest : public data::testing::DataTest {
 protected:
  std::shared_ptr<data::Tenant> Tenant(const std::string& name) {
    return Must(client_.Tenant().Create().SetName(name).Save(ctx_));
  }
  // The clearance defaults to "white", so a test names a TLP only where read access matters. The
  // name must be unique within a test, since it is both the username and the start of the e-mail.
  std::shared_ptr<data::User> User(const std::string& name, const data::Tenant& t, const std::string& tlp = "white",
                                   const std::string& org_role = "") {
    auto c = client_.User().Create().SetEmail(name + "@example.com").SetUsername(name).SetFirstName("").SetLastName("");
    c.SetPassword("").SetEnabled(true).SetSessionExpire(Time()).SetTenantID(t.ID).SetTLP(tlp);
    if (!org_role.empty()) c.SetOrgRole(org_role);
    return Must(c.Save(ctx_));
  }
  // The follow row holds tenant, user and cluster as id text, not as edges, so nothing is loaded
  // through it.
  void Follow(const data::User& u, const data::Tenant& t, const Uuid& cluster, const std::string& level) {
    Must(client_.ClusterFollow().Create().SetTenantRef(t.ID.String()).SetUserRef(u.ID.String())
             .SetClusterRef(cluster.String()).SetLevel(level).Save(ctx_));
  }
  // The kinds each recipient got, as "user:kind" sorted.
  std::vector<std::string> Delivered() {
    // Reads every notification in the database, not those of chosen users. An unexpected recipient
    // therefore shows up in the list, and a double delivery appears twice.
    std::vector<std::string> out;
    for (const auto& n : Must(client_.Notification().Query().All(ctx_))) {
      auto u = Must(client_.User().Get(ctx_, Uuid::MustParse(n->RecipientUserRef)));
      out.push_back(u->Username + ":" + n->Kind);
    }
    // The query asks for no order, so sorting is what makes the result comparable with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(NotifyTest, FollowersReceiveActivityByLevelAndReadAccess) {
  auto own = Tenant("own"), peer = Tenant("peer");
  auto actor = User("actor", *own), ins = User("ins", *own), det = User("det", *own), nodes = User("nodes", *own),
       all = User("all", *own), shared_green = User("green", *peer, "green"), shared_white = User("white", *peer);
  auto consortium = Must(client_.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx_));
  // The zero revocation time leaves the membership in force. It is what lets a peer user read a
  // cluster that belongs to the other tenant.
  Must(client_.ConsortiumMembership().Create().SetConsortiumID(consortium->ID).SetTenantID(peer->ID)
           .SetJoinedAt(Time::Now()).SetRevokedAt(Time()).Save(ctx_));
  auto cluster = Must(client_.GraphNode().Create().SetTypeName("cluster").SetOrgID(own->ID)
                          .SetConsortiumID(consortium->ID).SetTLP("green").Save(ctx_));
  Follow(*ins, *own, cluster->ID, "insights");
  Follow(*det, *own, cluster->ID, "detections");
  Follow(*nodes, *own, cluster->ID, "nodes");
  Follow(*all, *own, cluster->ID, "all");
  // The actor follows at a level that would deliver three of the kinds, yet appears nowhere in the
  // expected list: nobody is told of their own action.
  Follow(*actor, *own, cluster->ID, "nodes");
  Follow(*shared_green, *peer, cluster->ID, "nodes");
  Follow(*shared_white, *peer, cluster->ID, "nodes");  // clearance below the cluster's green

  for (auto kind : {kKindClusterInsight, kKindClusterDetection, kKindClusterNode, kKindClusterChange}) {
    FanoutToClusterFollowers(ctx_, client_, kind, "m", cluster->ID, actor->ID, Uuid::MustParse(
        "0b7e8c6a-1d2e-4f30-8a4b-5c6d7e8f9001"), CanRead);
  }
  // Levels build on each other: "insights" brings one kind, "detections" two and "nodes" three, so
  // ins, det, nodes and green make 1 + 2 + 3 + 3 = 9 entries. The change kind reaches no follower,
  // the level "all" delivers nothing, and white is left out by clearance.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{
                             "det:cluster_detection", "det:cluster_insight", "green:cluster_detection",
                             "green:cluster_insight", "green:cluster_node", "ins:cluster_insight",
                             "nodes:cluster_detection", "nodes:cluster_insight", "nodes:cluster_node"}));
  // Two rows have this kind, for nodes and green. The fields checked below are the same in both,
  // so it doesn't matter which one comes first.
  auto one = Must(client_.Notification().Query().Where(data::notification::Kind.EQ("cluster_node")).First(ctx_));
  EXPECT_EQ(one->Category, "activity");
  EXPECT_EQ(one->ActorUserRef, actor->ID.String());
  EXPECT_EQ(one->ClusterRef, cluster->ID.String());
}

TEST_P(NotifyTest, OwnersAndConsortiumAdminsOnceEach) {
  auto own = Tenant("own");
  auto actor = User("actor", *own), a = User("a", *own), b = User("b", *own), admin = User("admin", *own);
  auto cluster = Must(client_.GraphNode().Create().SetTypeName("cluster").SetOrgID(own->ID).Save(ctx_));
  // The admin is set apart from the members, so the expected list shows that a group's
  // administrator is notified as well as its members.
  auto group = Must(client_.UserGroup().Create().SetName("g").SetTenantID(own->ID).SetAdminID(admin->ID)
                        .AddMemberIDs({a->ID, b->ID}).Save(ctx_));
  // User a is an owner twice, directly and through the group, and must still get one notification.
  // The actor is a direct owner and must get none.
  Must(client_.ClusterOwnership().Create().SetClusterID(cluster->ID).SetOwnerGroupID(group->ID)
           .AddOwnerUserIDs({a->ID, actor->ID}).Save(ctx_));
  NotifyClusterChangeOwners(ctx_, client_, "edit: x", cluster->ID, actor->ID);
  // No ownership row: nothing.
  auto bare = Must(client_.GraphNode().Create().SetTypeName("cluster").SetOrgID(own->ID).Save(ctx_));
  NotifyClusterChangeOwners(ctx_, client_, "edit: y", bare->ID, actor->ID);
  // Covers both calls: the cluster without an ownership row added nothing to the three entries of
  // the first.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"a:cluster_change", "admin:cluster_change", "b:cluster_change"}));

  // Delivered() reads the whole table, so the first half's rows must go before the second half is
  // checked.
  Must(client_.Notification().Delete().Exec(ctx_));
  auto owner_tenant = Tenant("owner");
  auto oa = User("oa", *owner_tenant, "white", "org_admin");
  // Same tenant but no organization role, so this user must not be told of the join request.
  User("plain", *owner_tenant);
  auto consortium = Must(client_.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx_));
  Must(client_.ConsortiumMembership().Create().SetConsortiumID(consortium->ID).SetTenantID(owner_tenant->ID)
           .SetRole("owner").SetJoinedAt(Time::Now()).SetRevokedAt(Time()).Save(ctx_));
  // The zero id matches none of the users, so no recipient is dropped as the actor.
  NotifyConsortiumJoinOwners(ctx_, client_, "x requested to join", consortium->ID, Uuid());
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"oa:consortium_join"}));
  // The notification is filed under the recipient's tenant, here the one that owns the consortium.
  EXPECT_EQ(Must(client_.Notification().Query().First(ctx_))->TenantRef, owner_tenant->ID.String());
}

// Parameterized tests run only once they are instantiated, so the TEST_P bodies above depend on
// this line.
NQ_DATA_BACKENDS(NotifyTest);

}  // namespace
}  // namespace nq::accounts::notify
