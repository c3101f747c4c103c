// Node sharing below the routes: the staging table (undo only by the
// sender's tenant, dispatch of what is due, nothing sent after shutdown),
// which cluster gates a share, what a dispatch records and relays with and
// without a signing key, and the scoping of the missed-share summary.
#include "consortium/fakes.h"
#include "consortium/missed.h"
#include "consortium/share.h"
#include "consortium/staged_shares.h"

#include "data/data_fixture.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"

#include <gmock/gmock.h>

#include <future>
#include <set>
#include <thread>

namespace nq::consortium {
namespace {

using data::testing::DataTest;
using testing::FakeKeys;
using testing::FakeLedger;
using testing::FakeRelay;

// Counts its dispatch into a shared tally.
class CountingStager final : public ShareStager {
 public:
  struct Tally {
    std::mutex mu;
    std::set<int> dispatched;
    std::promise<void> two;
  };
  CountingStager(int n, Uuid sender, Tally* t) : n_(n), sender_(sender), t_(t) {}
  Error Dispatch(const Context&) override {
    std::lock_guard lk(t_->mu);
    t_->dispatched.insert(n_);
    if (t_->dispatched.size() == 2) t_->two.set_value();
    return Error();
  }
  Uuid Sender() const override { return sender_; }

 private:
  int n_;
  Uuid sender_;
  Tally* t_;
};

const Uuid kSender = Uuid::Parse("00000000-0000-4000-8000-0000000000a0").value();
const Uuid kOther = Uuid::Parse("00000000-0000-4000-8000-0000000000b0").value();

TEST(StagedShares, UndoIsTheSendersAndWhatIsDueIsDispatchedOnce) {
  CountingStager::Tally tally;
  StagedShares staging(std::chrono::seconds(0));  // due at once
  const Uuid a = staging.Stage(std::make_unique<CountingStager>(1, kSender, &tally)).value();
  const Uuid b = staging.Stage(std::make_unique<CountingStager>(2, kSender, &tally)).value();
  const Uuid c = staging.Stage(std::make_unique<CountingStager>(3, kSender, &tally)).value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(staging.Cancel(c, kOther).Is(ErrPendingShareNotFound()));  // another tenant's caller
  EXPECT_TRUE(staging.Cancel(c, kSender).ok());
  EXPECT_TRUE(staging.Cancel(c, kSender).Is(ErrPendingShareNotFound()));
  EXPECT_EQ(ErrPendingShareNotFound().Message(), "pending share not found \u2014 already dispatched or invalid id");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread worker([&, ctx = ctx] { staging.Run(ctx); });
  tally.two.get_future().wait();
  staging.Stop();
  worker.join();
  cancel();
  EXPECT_EQ(tally.dispatched, (std::set<int>{1, 2}));
  EXPECT_EQ(staging.Pending(), 0u);
  EXPECT_TRUE(staging.Cancel(a, kSender).Is(ErrPendingShareNotFound()));  // dispatched: too late
}

TEST(StagedShares, ShutdownDropsWhatIsStillInItsWindow) {
  CountingStager::Tally tally;
  StagedShares staging(std::chrono::hours(1));
  const Uuid a = staging.Stage(std::make_unique<CountingStager>(1, kSender, &tally)).value();
  staging.Stage(std::make_unique<CountingStager>(2, kSender, &tally)).value();
  EXPECT_EQ(staging.Pending(), 2u);
  staging.Stop();
  EXPECT_EQ(staging.Pending(), 0u);
  EXPECT_TRUE(staging.Cancel(a, kSender).Is(ErrPendingShareNotFound()));
  EXPECT_FALSE(staging.Stage(std::make_unique<CountingStager>(3, kSender, &tally)).ok());
  staging.Run(Context::Background());  // returns at once after Stop
  EXPECT_TRUE(tally.dispatched.empty());
}

TEST(MissedShares, EachCallerSeesAndDismissesOnlyItsConsortia) {
  const Uuid mine = Uuid::Parse("00000000-0000-4000-8000-00000000c001").value();
  const Uuid theirs = Uuid::Parse("00000000-0000-4000-8000-00000000c002").value();
  MissedShares missed;
  EXPECT_EQ(missed.Of({mine}).dump(), "{}");
  missed.Merge({{mine.String(), {3, {"s1"}, 7}}, {theirs.String(), {1, {"s2"}, 2}}});
  EXPECT_EQ(missed.Of({mine}).dump(), R"({")" + mine.String() + R"(":{"count":3,"senders":["s1"],"since_seq":7}})");
  missed.Dismiss(theirs.String(), {mine});  // not the caller's: stays
  EXPECT_EQ(missed.Of({theirs}).size(), 1u);
  missed.Dismiss(mine.String(), {mine});
  EXPECT_EQ(missed.Of({mine, theirs}).size(), 1u);
  EXPECT_TRUE(missed.Of({mine, theirs}).contains(theirs.String()));
}

class ShareStore : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mine_ = Tenant("mine");
    theirs_ = Tenant("theirs");
    consortium_ = Must(client_.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx_))->ID;
  }
  Uuid Tenant(const std::string& name) { return Must(client_.Tenant().Create().SetName(name).Save(ctx_))->ID; }
  Uuid Node(const std::string& type, const Uuid& tenant) {
    return Must(client_.GraphNode().Create().SetTypeName(type).SetOrgID(tenant).Save(ctx_))->ID;
  }
  void Edge(const std::string& type, const Uuid& from, const Uuid& to) {
    Must(client_.GraphEdge().Create().SetTypeName(type).SetOrgID(mine_).SetFromNodeID(from).SetToNodeID(to).Save(ctx_));
  }
  // An ownership of `cluster`, by a group of `group_tenant` (none when nil).
  void Own(const Uuid& cluster, const Uuid& group_tenant, bool enforced) {
    auto c = client_.ClusterOwnership().Create().SetClusterID(cluster).SetEnforced(enforced);
    if (!group_tenant.IsNil()) {
      ++users_;
      const Uuid admin = Must(client_.User().Create().SetEmail(group_tenant.String() + std::to_string(users_) + "@x")
                                  .SetUsername(group_tenant.String() + std::to_string(users_)).SetFirstName("A")
                                  .SetLastName("A").SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now())
                                  .SetTenantID(group_tenant).Save(ctx_))->ID;
      c.SetOwnerGroupID(
          Must(client_.UserGroup().Create().SetName("g").SetTenantID(group_tenant).SetAdminID(admin).Save(ctx_))->ID);
    }
    Must(c.Save(ctx_));
  }
  void Member(const Uuid& tenant) {
    Must(client_.ConsortiumMembership().Create().SetJoinedAt(Time::Now()).SetRevokedAt(Time()).SetRole("member")
             .SetConsortiumID(consortium_).SetTenantID(tenant).Save(ctx_));
  }
  Federation Fed(const federation::InstallationKeys& keys) {
    Federation f;
    f.db = &client_;
    f.keys = &keys;
    f.ledger = &ledger_;
    f.relay = &relay_;
    return f;
  }

  Uuid mine_, theirs_, consortium_;
  int users_ = 0;
  FakeLedger ledger_;
  FakeRelay relay_{{"00000000-0000-4000-8000-00000000dead"}};
};

TEST_P(ShareStore, OnlyAnEnforcedOwnershipOfAnotherTenantsGroupGates) {
  struct Case {
    const char* name;
    const char* edge;
    bool other_tenant, group, enforced, gates;
  };
  const Case cases[] = {
      {"enforced, other tenant's group", "forms", true, true, true, true},
      {"own tenant's group", "forms", false, true, true, false},
      {"not enforced", "forms", true, true, false, false},
      {"no owner group", "forms", true, false, true, false},
      {"another edge type", "uses", true, true, true, false},
  };
  for (const Case& c : cases) {
    const Uuid node = Node("hbi", mine_), cluster = Node("cluster", theirs_);
    Edge(c.edge, node, cluster);
    Own(cluster, c.group ? (c.other_tenant ? theirs_ : mine_) : Uuid(), c.enforced);
    const ShareApproval a = Must(ResolveShareApproval(ctx_, client_, node, mine_));
    EXPECT_EQ(a.needs_approval, c.gates) << c.name;
    if (c.gates) {
      EXPECT_EQ(a.cluster_id, cluster) << c.name;
      EXPECT_EQ(a.owner_tenant_id, theirs_) << c.name;
    }
  }
  // A cluster node is never its own candidate, from either end.
  const Uuid self = Node("cluster", mine_);
  Edge("forms", self, self);
  Own(self, theirs_, true);
  EXPECT_FALSE(Must(ResolveShareApproval(ctx_, client_, self, mine_)).needs_approval);
}

TEST_P(ShareStore, DispatchSignsAndRecordsOrRelaysThePlainObjectWithoutKey) {
  Member(mine_);
  Member(theirs_);
  Member(Must(client_.Tenant().Create().SetID(Uuid::Parse("00000000-0000-4000-8000-00000000dead").value())
                  .SetName("keyless").Save(ctx_))->ID);
  Must(ledger_.CreateDatabase(ctx_, consortium_));
  auto node = Must(client_.GraphNode().Create().SetTypeName("hbi").SetOrgID(mine_).SetTLP("amber")
                       .SetProperties(nlohmann::json{{"value", "v"}}).SetSemanticLabel("s").Save(ctx_));

  // With a signing key and no broker: recorded, not relayed.
  const FakeKeys keys;
  NodeShareStager recorded(Fed(keys), "", consortium_, mine_, node);
  ASSERT_TRUE(recorded.Dispatch(ctx_).ok());
  ASSERT_EQ(ledger_.Entries().size(), 1u);
  EXPECT_THAT(ledger_.Entries()[0].key, ::testing::StartsWith("share:" + mine_.String() + ":"));
  EXPECT_TRUE(relay_.SentEnvelopes().empty());

  // Without a key: nothing recorded, the plain object sent to each other
  // member that has a key (the keyless one is skipped).
  NodeShareStager plain(Fed(federation::NoKeys()), "http://broker", consortium_, mine_, node);
  ASSERT_TRUE(plain.Dispatch(ctx_).ok());
  EXPECT_EQ(ledger_.Entries().size(), 1u);
  const auto sent = relay_.SentEnvelopes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, theirs_.String());
  const nlohmann::json want = {{"labels", nullptr},
                                {"node_id", node->ID.String()},
                                {"node_type_name", "hbi"},
                                {"properties", {{"value", "v"}}},
                                {"semantic_label", "s"},
                                {"source_consortium_id", consortium_.String()},
                                {"source_tenant_id", mine_.String()},
                                {"status", "active"},
                                {"tlp", "amber"}};
  EXPECT_EQ(sent[0].sealed, "sealed:" + want.dump());
}

NQ_DATA_BACKENDS(ShareStore);

}  // namespace
}  // namespace nq::consortium
