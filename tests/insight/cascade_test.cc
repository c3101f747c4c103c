// The node cascade of a consortium share over a database on each backend: a
// node listed twice is offered once, every outcome is counted so that the
// total is their sum, and the cascade stops after its cap with a line saying
// so.
#include "data/data_fixture.h"

#include "consortium/peer_outbox.h"
#include "consortium/writer.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "insight/consortium_share.h"

#include <gtest/gtest.h>

namespace nq::insight {
namespace {

class Cascade : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("Acme").Save(ctx_))->ID;
    other_ = Must(client_.Tenant().Create().SetName("Other").Save(ctx_))->ID;
    consortium_ = Must(client_.Consortium().Create().SetName("Ring").SetSlug("ring").SetDescription("").Save(ctx_))->ID;
    fed_.db = &client_;
  }
  std::shared_ptr<data::GraphNode> Node(const Uuid& org, const std::string& tlp) {
    return Must(client_.GraphNode().Create().SetTypeName("hbi").SetTLP(tlp).SetOrgID(org).Save(ctx_));
  }
  static void ExpectSum(const CascadeResult& r) {
    EXPECT_EQ(r.total, r.shared + r.awaiting_approval + r.skipped + r.failed);
  }
  CascadeDeps Deps() const { return {fed_, outbox_, "red", {}, Uuid()}; }

  Uuid tenant_, other_, consortium_;
  consortium::Federation fed_;
  consortium::PeerOutbox outbox_;
};

TEST_P(Cascade, OffersEachNodeOnceAndCountsEveryOutcome) {
  auto own = Node(tenant_, "white");
  auto red = Node(tenant_, "red");
  auto theirs = Node(other_, "white");
  CascadeResult r;
  CascadeNodes(ctx_, Deps(), {own, own, red, theirs, nullptr}, r, consortium_, tenant_, Uuid());
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.shared, 1);
  EXPECT_EQ(r.skipped, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(r.failure_messages.empty());
  ExpectSum(r);
  EXPECT_EQ(ToJSON(r).dump(),
            R"({"nodes_total":3,"nodes_shared":1,"nodes_awaiting_approval":0,"nodes_skipped":2,"nodes_failed":0})");
}

TEST_P(Cascade, StopsAfterItsCap) {
  // Nodes the tenant does not hold are declined without a write each.
  std::vector<std::shared_ptr<data::GraphNode>> nodes;
  for (size_t i = 0; i <= kCascadeMaxNodes; ++i) {
    auto n = std::make_shared<data::GraphNode>();
    n->ID = Uuid::New();
    nodes.push_back(std::move(n));
  }
  CascadeResult r;
  CascadeNodes(ctx_, Deps(), nodes, r, consortium_, tenant_, Uuid());
  EXPECT_EQ(r.total, static_cast<int64_t>(kCascadeMaxNodes));
  EXPECT_EQ(r.skipped, static_cast<int64_t>(kCascadeMaxNodes));
  ExpectSum(r);
  EXPECT_EQ(r.failure_messages, std::vector<std::string>{"cascade stopped after 10000 nodes"});
}

INSTANTIATE_TEST_SUITE_P(Backends, Cascade, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::insight
