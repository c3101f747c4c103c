// Node sharing below the routes: the outbox (undo only by the sender's
// tenant while the share waits, a dispatch that sends to each other member
// once, retries with back-off until a delivery is given up), which cluster
// gates a share, what a dispatch records and relays with and without a
// signing key, and the scoping of the missed-share summary.
#include "consortium/fakes.h"
#include "consortium/missed.h"
#include "consortium/share.h"
#include "consortium/peer_outbox.h"

#include "data/data_fixture.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/peer_delivery.h"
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

TEST(MissedShares, EachCallerSeesAndDismissesOnlyItsConsortia) {
  const Uuid mine = Uuid::Parse("00000000-0000-4000-8000-00000000c001").value();
  const Uuid theirs = Uuid::Parse("00000000-0000-4000-8000-00000000c002").value();
  MissedShares missed;
  // A consortium without a summary is left out of the result instead of appearing with a zero
  // count.
  EXPECT_EQ(missed.Of({mine}).dump(), "{}");
  missed.Merge({{mine.String(), {3, {"s1"}, 7}}, {theirs.String(), {1, {"s2"}, 2}}});
  EXPECT_EQ(missed.Of({mine}).dump(), R"({")" + mine.String() + R"(":{"count":3,"senders":["s1"],"since_seq":7}})");
  // The second argument is the caller's own consortia. An id outside that list is ignored without
  // an error, so the summary has to be read again to see that it stayed.
  missed.Dismiss(theirs.String(), {mine});  // not the caller's: stays
  EXPECT_EQ(missed.Of({theirs}).size(), 1u);
  missed.Dismiss(mine.String(), {mine});
  EXPECT_EQ(missed.Of({mine, theirs}).size(), 1u);
  EXPECT_TRUE(missed.Of({mine, theirs}).contains(theirs.String()));
}

// Gives each test two tenants and one consortium. Neither tenant belongs to the consortium until
// the test calls Member, and the ledger and relay are fakes that collect what is sent to them for
// the whole test.
class ShareStore : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    mine_ = Tenant("mine");
    theirs_ = Tenant("theirs");
    consortium_ = Must(client_.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx_))->ID;
  }
  Uuid Tenant(const std::string& name) { return Must(client_.Tenant().Create().SetName(name).Save(ctx_))->ID; }
  Uuid Node(const std::string& type, const Uuid& tenant) {
    return Must(client_.GraphNode().Create().SetTypeName(type).SetOrgID(tenant).Save(ctx_))->ID;
  }
  // The edge belongs to mine_ whatever its ends are, so it can lead from this tenant's node to a
  // cluster of the other tenant.
  void Edge(const std::string& type, const Uuid& from, const Uuid& to) {
    Must(client_.GraphEdge().Create().SetTypeName(type).SetOrgID(mine_).SetFromNodeID(from).SetToNodeID(to).Save(ctx_));
  }
  // An ownership of `cluster`, by a group of `group_tenant` (none when nil).
  void Own(const Uuid& cluster, const Uuid& group_tenant, bool enforced) {
    auto c = client_.ClusterOwnership().Create().SetClusterID(cluster).SetEnforced(enforced);
    if (!group_tenant.IsNil()) {
      // The gating test creates several groups for the same tenant, each with its own admin. The
      // counter keeps the admins' email and username distinct.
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
  // An active membership: joined now, with a zero revocation time.
  void Member(const Uuid& tenant) {
    Must(client_.ConsortiumMembership().Create().SetJoinedAt(Time::Now()).SetRevokedAt(Time()).SetRole("member")
             .SetConsortiumID(consortium_).SetTenantID(tenant).Save(ctx_));
  }
  // The result borrows the fixture's client and fakes and the caller's keys by pointer, so the
  // keys must outlive it. The broker is left unset; a test that wants envelopes relayed sets it
  // afterwards.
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
  // The first row meets every condition and gates; each of the others changes exactly one of them
  // and must not.
  const Case cases[] = {
      {"enforced, other tenant's group", "forms", true, true, true, true},
      {"own tenant's group", "forms", false, true, true, false},
      {"not enforced", "forms", true, true, false, false},
      {"no owner group", "forms", true, false, true, false},
      {"another edge type", "uses", true, true, true, false},
  };
  for (const Case& c : cases) {
    // New nodes for each row keep the ownership created for one row from affecting the next.
    const Uuid node = Node("hbi", mine_), cluster = Node("cluster", theirs_);
    Edge(c.edge, node, cluster);
    // The cluster node belongs to theirs_ in every row, so the "own tenant's group" row shows that
    // the owning group's tenant decides, not the tenant of the cluster node. A nil id leaves the
    // ownership without a group.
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
  // The edge has the cluster at both ends and the ownership would otherwise gate, so only the
  // exclusion of the node itself can give false here.
  Edge("forms", self, self);
  Own(self, theirs_, true);
  EXPECT_FALSE(Must(ResolveShareApproval(ctx_, client_, self, mine_)).needs_approval);
}

TEST_P(ShareStore, UndoIsTheSendersAndADispatchReachesEachOtherMemberOnce) {
  Member(mine_);
  Member(theirs_);
  Must(ledger_.CreateDatabase(ctx_, consortium_));
  const FakeKeys keys;
  Federation fed = Fed(keys);
  fed.broker = "http://broker";
  // With no delay the shares are due immediately, yet nothing is dispatched until Pass is called,
  // which is why Cancel can still succeed below.
  const PeerOutbox outbox(std::chrono::seconds(0));  // due at once
  const auto node = Must(client_.GraphNode().Create().SetTypeName("hbi").SetOrgID(mine_).Save(ctx_));
  const Uuid a = Must(outbox.StageShare(ctx_, client_, fed, consortium_, mine_, *node));
  // Staging the same node again gives a second, independent share; cancelling b leaves a to be
  // dispatched.
  const Uuid b = Must(outbox.StageShare(ctx_, client_, fed, consortium_, mine_, *node));
  EXPECT_NE(a, b);
  // A foreign tenant gets the same error as for an id that is gone, so the answer does not reveal
  // that the share exists. The cancel by mine_ that follows succeeds, which shows that this
  // attempt left the share in place.
  EXPECT_TRUE(outbox.Cancel(ctx_, client_, b, theirs_).Is(ErrPendingShareNotFound()));  // another tenant's caller
  EXPECT_TRUE(outbox.Cancel(ctx_, client_, b, mine_).ok());
  EXPECT_TRUE(outbox.Cancel(ctx_, client_, b, mine_).Is(ErrPendingShareNotFound()));
  EXPECT_EQ(ErrPendingShareNotFound().Message(), "pending share not found \u2014 already dispatched or invalid id");

  // Rows created by the dispatch are handled within the same pass: 1 staged + 1 ledger + 1
  // envelope = 3. The cancelled share adds nothing, and mine_ gets no envelope although it is a
  // member.
  EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 3);  // the staged row, then its ledger row and one envelope
  EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 0);  // nothing is sent twice
  ASSERT_EQ(relay_.SentEnvelopes().size(), 1u);
  EXPECT_EQ(relay_.SentEnvelopes()[0].recipient, theirs_.String());
  ASSERT_EQ(ledger_.Entries().size(), 1u);
  EXPECT_THAT(ledger_.Entries()[0].key, ::testing::StartsWith("share:" + mine_.String() + ":"));
  // The relayed payload equals the ledger value byte for byte, so the recipient and the ledger
  // hold the same signature over the same event.
  EXPECT_EQ(relay_.SentEnvelopes()[0].sealed, "sealed:" + ledger_.Entries()[0].value);  // one signed event
  EXPECT_TRUE(outbox.Cancel(ctx_, client_, a, mine_).Is(ErrPendingShareNotFound()));  // dispatched: too late

  const DeliveryView v = Must(ListDeliveries(ctx_, client_, consortium_, mine_));
  // Three rows were handled but two are listed: the ledger write and the envelope.
  EXPECT_EQ(v.rows.size(), 2u);
  EXPECT_EQ(v.delivered, 2);
  EXPECT_EQ(v.waiting + v.failed, 0);
  EXPECT_TRUE(Must(ListDeliveries(ctx_, client_, consortium_, theirs_)).rows.empty());  // the sender's own only
}

// While the broker cannot be reached an envelope waits and is tried again
// after its back-off; once it can, the next try delivers. One that never gets
// through is failed after its attempts; a recipient the broker does not know
// is failed at once.
TEST_P(ShareStore, AFailedSendIsTriedAgainAndGivenUpWhenItCannotPass) {
  const Uuid late = Uuid::Parse("00000000-0000-4000-8000-00000000dea1").value();
  const Uuid never = Uuid::Parse("00000000-0000-4000-8000-00000000dea2").value();
  const Uuid unknown = Uuid::Parse("00000000-0000-4000-8000-00000000dea3").value();
  // Two kinds of failure are set up: the id given to the constructor has no encryption key, which
  // is final, while those marked down cannot be reached, which may pass.
  FakeRelay relay({unknown.String()});
  relay.SetDown(late.String(), true);
  relay.SetDown(never.String(), true);
  Member(mine_);
  for (const Uuid& t : {late, never, unknown}) {
    // The tenants are created with these fixed ids so that the recipients match the ones the relay
    // was told about.
    Member(Must(client_.Tenant().Create().SetID(t).SetName(t.String()).Save(ctx_))->ID);
  }
  // Without a signing key no ledger row is written, so the pass counts below consist of the staged
  // row and envelopes alone.
  Federation fed = Fed(federation::NoKeys());
  fed.relay = &relay;
  fed.broker = "http://broker";
  const PeerOutbox outbox(std::chrono::seconds(0));
  const auto node = Must(client_.GraphNode().Create().SetTypeName("hbi").SetOrgID(mine_).Save(ctx_));
  Must(outbox.StageShare(ctx_, client_, fed, consortium_, mine_, *node));
  namespace pd = data::peerdelivery;
  const auto row = [&](const Uuid& t) {
    // Only demands exactly one match, so each lookup also checks that a recipient has a single
    // delivery row, updated in place on every try.
    return Must(client_.PeerDelivery().Query().Where(pd::RecipientTenantID.EQ(t)).Only(ctx_));
  };
  const auto due_now = [&] {  // the back-off passed
    // Moving the due time replaces waiting for the back-off. Only waiting rows are touched; those
    // already failed or delivered stay as they are.
    Must(client_.PeerDelivery().Update().Where(pd::DeliveryStateField.EQ(pd::DeliveryStateWaiting))
             .SetDueAt(Time::Now()).Save(ctx_));
  };
  // The result counts rows handled, not successes: the staged row and three envelopes, none of
  // which got through.
  EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 1 + 3);
  EXPECT_EQ(row(unknown)->DeliveryState, pd::DeliveryStateFailed);  // at once
  EXPECT_EQ(row(unknown)->Attempts, 1);
  EXPECT_THAT(row(unknown)->LastError, ::testing::HasSubstr("has no encryption key registered"));
  EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 0);  // not before its back-off
  EXPECT_EQ(row(late)->Attempts, 1);
  EXPECT_GT(row(late)->DueAt.Sub(Time::Now()), 0);
  EXPECT_THAT(row(late)->LastError, ::testing::HasSubstr("could not reach broker"));

  relay.SetDown(late.String(), false);
  due_now();
  // Both waiting envelopes are due: `late` is delivered, while `never` fails for the second time.
  EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 2);
  EXPECT_EQ(row(late)->DeliveryState, pd::DeliveryStateDelivered);
  // `never` has used two attempts by now, so the loop starts at 2 and adds the rest. With a limit
  // of 5, for example, i would take 2, 3 and 4, and the last of these tries would be the fifth.
  for (int i = 2; i < kDeliveryAttempts; ++i) {
    due_now();
    EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 1);
  }
  EXPECT_EQ(row(never)->DeliveryState, pd::DeliveryStateFailed);
  EXPECT_EQ(row(never)->Attempts, kDeliveryAttempts);
  due_now();
  EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 0);  // given up: never tried again
  std::set<std::string> got;
  // The set shows who was reached, not how often; the delivered count of 1 below covers that.
  for (const auto& e : relay.SentEnvelopes()) got.insert(e.recipient);
  EXPECT_EQ(got, (std::set<std::string>{late.String()}));
  const DeliveryView v = Must(ListDeliveries(ctx_, client_, consortium_, mine_));
  EXPECT_EQ(v.delivered, 1);
  EXPECT_EQ(v.failed, 2);
}

// A member removed after the dispatch gets nothing: its envelope fails.
TEST_P(ShareStore, NothingGoesToAMemberThatLeftAfterTheDispatch) {
  Member(mine_);
  Member(theirs_);
  Federation fed = Fed(federation::NoKeys());
  fed.broker = "http://broker";
  const PeerOutbox outbox(std::chrono::seconds(0));
  const auto node = Must(client_.GraphNode().Create().SetTypeName("hbi").SetOrgID(mine_).Save(ctx_));
  Must(outbox.StageShare(ctx_, client_, fed, consortium_, mine_, *node));
  // A separate relay that cannot reach theirs_ keeps the envelope waiting, which opens the gap
  // between dispatch and delivery in which the member leaves.
  FakeRelay down;
  down.SetDown(theirs_.String(), true);
  fed.relay = &down;
  EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 2);  // dispatched; the send waits for the broker
  namespace pd = data::peerdelivery;
  namespace cm = data::consortiummembership;
  // The membership row stays and only gets a revocation time, so the send has to look at that and
  // not just at whether a row exists.
  Must(client_.ConsortiumMembership().Update().Where(cm::Tenant.HasWith({data::tenant::ID(theirs_)}))
           .SetRevokedAt(Time::Now()).Save(ctx_));
  // The relay can reach the recipient again, so the failure below can come only from the
  // membership check, which has to run at sending time.
  fed.relay = &relay_;
  Must(client_.PeerDelivery().Update().SetDueAt(Time::Now()).Save(ctx_));
  // The envelope counts as handled although nothing was sent; it ends as failed on this pass
  // instead of waiting for another try.
  EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 1);
  const auto row = Must(client_.PeerDelivery().Query().Where(pd::RecipientTenantID.EQ(theirs_)).Only(ctx_));
  EXPECT_EQ(row->DeliveryState, pd::DeliveryStateFailed);
  EXPECT_EQ(row->LastError, "the recipient is no longer an active member");
  EXPECT_TRUE(relay_.SentEnvelopes().empty());
}

TEST_P(ShareStore, DispatchSignsAndRecordsOrRelaysThePlainObjectWithoutKey) {
  Member(mine_);
  Member(theirs_);
  Must(ledger_.CreateDatabase(ctx_, consortium_));
  // TLP, properties and label are set explicitly so that the plain object compared at the end
  // shows them being carried over.
  auto node = Must(client_.GraphNode().Create().SetTypeName("hbi").SetOrgID(mine_).SetTLP("amber")
                       .SetProperties(nlohmann::json{{"value", "v"}}).SetSemanticLabel("s").Save(ctx_));
  const PeerOutbox outbox(std::chrono::seconds(0));

  // With a signing key and no broker: recorded, not relayed.
  const FakeKeys keys;
  // Both halves of the test use the same fake ledger and relay, so what they collect adds up
  // across the two shares.
  Must(outbox.StageShare(ctx_, client_, Fed(keys), consortium_, mine_, *node));
  Must(outbox.Pass(ctx_, Fed(keys)));
  ASSERT_EQ(ledger_.Entries().size(), 1u);
  EXPECT_THAT(ledger_.Entries()[0].key, ::testing::StartsWith("share:" + mine_.String() + ":"));
  EXPECT_TRUE(relay_.SentEnvelopes().empty());

  // Without a key: nothing recorded, the plain object sent to each other
  // member.
  Federation plain = Fed(federation::NoKeys());
  plain.broker = "http://broker";
  Must(outbox.StageShare(ctx_, client_, plain, consortium_, mine_, *node));
  Must(outbox.Pass(ctx_, plain));
  // Still the entry from the first share: the unsigned one added none.
  EXPECT_EQ(ledger_.Entries().size(), 1u);
  const auto sent = relay_.SentEnvelopes();
  // Exactly one envelope also shows that the first share left none behind for this pass to pick up
  // once a broker was set.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, theirs_.String());
  // nlohmann::json keeps object keys sorted, so dump gives one fixed text and the comparison is
  // exact: an added, missing or renamed field fails it. The node was created without labels or a
  // status, so null and "active" are what the share carries when neither is given.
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

// ShareStore needs this instantiation to run at all; the MissedShares test is a plain TEST and
// uses no database.
NQ_DATA_BACKENDS(ShareStore);

}  // namespace
}  // namespace nq::consortium
