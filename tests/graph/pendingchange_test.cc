// The pending-change queue: the node snapshot, the stored details of a queued
// change and the event that announces it, on each database backend.
#include "graph/pendingchange.h"

#include "core/events.h"
#include "data/data_fixture.h"
#include "data/gen/graph_node.h"
#include "data/gen/pending_change.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <nlohmann/json.hpp>

namespace nq::pendingchange {
namespace {

using nlohmann::json;

TEST(PendingChangeSnapshot, HoldsExactlyTheReviewableState) {
  // A missing node gives no snapshot at all, which differs from the snapshot of an empty node
  // further down.
  EXPECT_FALSE(SnapshotNode(nullptr).has_value());

  data::GraphNode n;
  n.TLP = "amber";
  n.Properties = json{{"value", "10.0.0.1"}, {"score", 7}};
  // The number among the labels is there to be dropped: the snapshot keeps labels whose value is a
  // string, while properties keep their numbers.
  n.Labels = json{{"kind", "c2"}, {"weight", 3}, {"pending_review", "yes"}};
  n.SemanticLabel = "beacon";
  n.Note = "seen twice";
  n.Verdict = data::graphnode::VerdictMalicious;
  n.Draft = true;
  // The whole object is compared, so an extra key fails as well as a missing one. Verdict and
  // draft were set above and must not appear, and the unset namespace must appear as an empty
  // string.
  EXPECT_EQ(*SnapshotNode(&n), (json{{"tlp", "amber"},
                                     {"properties", {{"value", "10.0.0.1"}, {"score", 7}}},
                                     {"labels", {{"kind", "c2"}, {"pending_review", "yes"}}},
                                     {"semantic_label", "beacon"},
                                     {"namespace", ""},
                                     {"note", "seen twice"}}));

  data::GraphNode bare;
  // Properties and labels that were not set come out as empty objects and not as null, and the six
  // keys are present even when nothing is filled in.
  const json s = *SnapshotNode(&bare);
  EXPECT_EQ(s["properties"], json::object());
  EXPECT_EQ(s["labels"], json::object());
  EXPECT_EQ(s.size(), 6u);
}

class PendingChangeQueue : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("t").Save(ctx_))->ID;
    actor_ = Must(client_.User().Create().SetEmail("a@x").SetUsername("a").SetFirstName("A").SetLastName("A")
                      .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(tenant_)
                      .Save(ctx_))->ID;
    cluster_ = Must(client_.GraphNode().Create().SetTypeName("cluster").SetOrgID(tenant_).Save(ctx_))->ID;
    // The target is kept as the whole node, since QueueInput and SnapshotNode take the node
    // itself. For the cluster and the actor an id is enough.
    target_ = Must(client_.GraphNode().Create().SetTypeName("ipv4").SetSemanticLabel("edge")
                       .SetProperties(json{{"value", "10.0.0.1"}}).SetOrgID(tenant_).Save(ctx_));
  }

  // The events waiting in a subscription.
  static std::vector<events::Event> Drain(events::Subscription& sub) {
    // TryReceive does not wait, so this empties what has arrived and returns. Draining after each
    // case leaves the next one with just its own event.
    std::vector<events::Event> out;
    while (auto e = sub.TryReceive()) out.push_back(*e);
    return out;
  }

  Uuid tenant_, actor_, cluster_;
  std::shared_ptr<data::GraphNode> target_;
  events::Hub hub_;
};
NQ_DATA_BACKENDS(PendingChangeQueue);

TEST_P(PendingChangeQueue, StoresTheDetailsAndAnnouncesTheChangeToItsTenant) {
  auto [mine, stop_mine] = hub_.Subscribe(tenant_);
  // This subscriber listens for a tenant id made up on the spot, to show that events do not reach
  // a tenant other than the change's own.
  auto [other, stop_other] = hub_.Subscribe(Uuid::New());
  const json before = *SnapshotNode(target_.get());
  json after = before;
  after["note"] = "edited";
  // No edge with this id exists in the test; the queue stores the id in the details as it was
  // given.
  const std::string edge = "5f0c2b4e-8d1a-4c3e-9b7a-2e6f1d0c9a8b";

  struct Case {
    const char* name;
    // The input is filled by position: change type, target, cluster, actor, tenant, the state
    // before, the state after, and the draft edge ids.
    QueueInput in;
    // A missing before and an empty edge list leave their keys out, but a missing after is stored
    // as null.
    json details;
    bool has_actor;
  } cases[] = {
      {"an edit: after and before, no draft edges",
       {"update_properties", target_, cluster_, actor_, tenant_, before, after, {}},
       {{"type_name", "ipv4"}, {"after", after}, {"before", before}},
       true},
      {"a creation: after only, with its draft edges, no actor",
       {"create_node", target_, cluster_, Uuid(), tenant_, std::nullopt, after, {edge}},
       {{"type_name", "ipv4"}, {"after", after}, {"draft_edge_ids", {edge}}},
       false},
      {"no snapshots at all: after is null",
       {"attach_signature", target_, cluster_, actor_, tenant_, std::nullopt, std::nullopt, {}},
       {{"type_name", "ipv4"}, {"after", nullptr}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queued = Queue(client_, &hub_, ctx_, c.in);
    ASSERT_TRUE(queued.ok()) << queued.error().Message();
    // The change is read back from the database, so the checks below see what was stored and not
    // the object Queue returned.
    auto stored = Must(client_.PendingChange().Get(ctx_, (*queued)->ID));
    EXPECT_EQ(stored->ChangeType, c.in.change_type);
    EXPECT_EQ(stored->ReviewStatus, "pending");
    EXPECT_EQ(stored->ChangeDetails, c.details);
    EXPECT_EQ(stored->FkPendingChangeTargetNode(), target_->ID);
    EXPECT_EQ(stored->FkPendingChangeCluster(), cluster_);
    // The nil actor id must be stored as no actor. Kept as a value, it would point at a user that
    // does not exist.
    EXPECT_EQ(stored->FkPendingChangeActor(), c.has_actor ? std::optional<Uuid>(actor_) : std::nullopt);

    auto got = Drain(*mine);
    // Exactly one event per change, and fatal otherwise, because the lines below index the first.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Type, "pending_change_queued");
    EXPECT_EQ(*got[0].Data, (json{{"id", stored->ID.String()},
                                  {"cluster_id", cluster_.String()},
                                  {"target_node_id", target_->ID.String()},
                                  {"change_type", c.in.change_type}}));
  }
  // Checked once at the end, since whatever the three cases had sent here would still be waiting.
  EXPECT_TRUE(Drain(*other).empty());
  stop_mine();
  stop_other();
}

TEST_P(PendingChangeQueue, RefusalsAndFailedWritesStoreAndAnnounceNothing) {
  auto [sub, stop] = hub_.Subscribe(tenant_);
  const struct {
    const char* name;
    QueueInput in;
    std::string error;  // the whole message, or its beginning when it ends in "..."
  } cases[] = {
      {"no target", {"update_properties", nullptr, cluster_, actor_, tenant_, {}, {}, {}},
       "queueing pending change: nil target node"},
      {"no cluster", {"update_properties", target_, Uuid(), actor_, tenant_, {}, {}, {}},
       "queueing pending change: nil cluster id"},
      {"a cluster that does not exist", {"update_properties", target_, Uuid::New(), actor_, tenant_, {}, {}, {}},
       "recording pending change: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Queue(client_, &hub_, ctx_, c.in);
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().Message();
    // The size is tested first, because size() - 3 on a shorter string would wrap round to a huge
    // position.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      // A search backwards from position 0 can match only at the start, which makes this a test
      // for the prefix without the three dots.
      EXPECT_EQ(msg.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
  }
  // Counted after the three refusals together, so a row left by one of them shows here.
  EXPECT_EQ(Must(client_.PendingChange().Query().Count(ctx_)), 0);
  EXPECT_FALSE(sub->TryReceive().has_value());
  stop();
  // Without a hub the change is still recorded.
  ASSERT_TRUE(Queue(client_, nullptr, ctx_, {"update_properties", target_, cluster_, actor_, tenant_, {}, {}, {}}).ok());
  // The refusals stored nothing, so the one row is the change queued without a hub.
  EXPECT_EQ(Must(client_.PendingChange().Query().Count(ctx_)), 1);
}

}  // namespace
}  // namespace nq::pendingchange
