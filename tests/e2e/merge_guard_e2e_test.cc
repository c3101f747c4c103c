// Who may merge a governed cluster, and merges of one cluster racing each
// other, against the real nqdb on both databases: a non-owner is refused with
// 403 and the ownership text whichever side of the merge the governed cluster
// is on, and of two merges (or unmerges) of one source sent at once exactly one
// goes through.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <future>
#include <set>
#include <utility>

namespace nq::e2e {
namespace {

using nlohmann::json;

constexpr const char* kForbids = "cluster ownership forbids this operation: only owners may merge/unmerge this cluster";

class MergeGuardE2E : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000c1", "owner@example.com");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000c2", "member@example.com");
    owner_ = SignIn(*s_, "owner@example.com");
    member_ = SignIn(*s_, "member@example.com");
  }

  std::string Cluster(const std::string& name) { return NewNode({{"type_name", "cluster"}, {"properties", {{"name", name}}}}); }
  // `n` indicators that form `cluster`.
  void Indicators(const std::string& cluster, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string x = NewNode({{"type_name", "hbi"},
                                     {"properties", {{"value", cluster + std::to_string(i)}, {"hash_type", "sha256"}}}});
      ASSERT_EQ(Call(admin_, "POST", "/graph/edges",
                     json{{"type_name", "forms"}, {"from_node_id", x}, {"to_node_id", cluster}}.dump())
                    .status,
                201);
    }
  }
  probe::Reply Merge(const probe::Headers& h, const std::string& source, const std::string& target) {
    return Call(h, "POST", "/graph/clusters/" + source + "/merge", json{{"target_id", target}}.dump());
  }
  probe::Reply Unmerge(const probe::Headers& h, const std::string& source) {
    return Call(h, "POST", "/graph/clusters/" + source + "/unmerge");
  }
  void Mode(const std::string& mode) {
    s_->Sql("UPDATE tenants SET default_cluster_mode = '" + mode + "' WHERE id = '" + tenant_ + "'");
  }
  std::string Archived(const std::string& id) {
    const std::string v = s_->Sql("SELECT archived FROM graph_nodes WHERE id = '" + id + "'");
    return v == "1" || v == "t" ? "archived" : "active";
  }
  // Edges that touch `id`.
  std::string EdgesOf(const std::string& id) {
    return s_->Sql("SELECT COUNT(*) FROM graph_edges WHERE graph_node_outbound_edges = '" + id +
                   "' OR graph_node_inbound_edges = '" + id + "'");
  }
  std::string Audits(const std::string& action, const std::string& id) {
    return s_->Sql("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "' AND resource_id = '" + id + "'");
  }

  // Two calls released at the same moment from two threads; their answers.
  template <class F, class G>
  static std::pair<probe::Reply, probe::Reply> Together(F f, G g) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto a = std::async(std::launch::async, [start, f] { start.wait(); return f(); });
    auto b = std::async(std::launch::async, [start, g] { start.wait(); return g(); });
    go.set_value();
    return {a.get(), b.get()};
  }

  std::string tenant_;
  probe::Headers owner_, member_;
};

TEST_P(MergeGuardE2E, NonOwnerOfAGovernedClusterIsRefused) {
  const std::string owned = Cluster("Owned");
  const std::string free1 = Cluster("Free one");
  const std::string free2 = Cluster("Free two");
  Indicators(owned, 2);
  Indicators(free1, 1);
  const std::string owner_id = "00000000-0000-4000-8000-0000000000c1";
  ASSERT_EQ(Call(admin_, "PUT", "/cluster/" + owned + "/ownership/", json{{"owner_user_ids", {owner_id}}}.dump()).status,
            200);

  // The governed cluster as source and as target; nothing changes.
  for (const std::string mode : {"members-only", "review-required"}) {
    Mode(mode);
    for (const auto& [source, target] : {std::pair{owned, free1}, std::pair{free1, owned}}) {
      probe::Reply r = Merge(member_, source, target);
      EXPECT_EQ(r.status, 403) << mode << " " << r.body;
      EXPECT_EQ(r.body, json({{"error", kForbids}}).dump()) << mode;
    }
  }
  EXPECT_EQ(Archived(owned), "active");
  EXPECT_EQ(Archived(free1), "active");
  EXPECT_EQ(EdgesOf(owned), "2");
  EXPECT_EQ(EdgesOf(free1), "1");
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM audit_logs WHERE action IN ('merge', 'unmerge')"), "0");
  // A cluster nobody owns is anyone's to merge.
  EXPECT_EQ(Merge(member_, free2, free1).status, 200);

  // The owner (no administrator) merges; the member may not undo it.
  ASSERT_EQ(Merge(owner_, owned, free1).status, 200);
  probe::Reply r = Unmerge(member_, owned);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(ErrorText(r), kForbids);
  EXPECT_EQ(Archived(owned), "archived");
  EXPECT_EQ(EdgesOf(free1), "3");
  EXPECT_EQ(Audits("unmerge", owned), "0");

  // In an open tenant the member may.
  Mode("open");
  EXPECT_EQ(Unmerge(member_, owned).status, 200);
  EXPECT_EQ(EdgesOf(owned), "2");
  EXPECT_EQ(Merge(member_, owned, free1).status, 200);
}

// S into T while T goes into U: whichever runs first, no edge is left on an
// archived cluster (S's edges either follow T into U, or S's merge is refused).
TEST_P(MergeGuardE2E, CrossingMergesLeaveNoEdgeOnAnArchivedCluster) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string s = Cluster("S " + std::to_string(round));
    const std::string t = Cluster("T " + std::to_string(round));
    const std::string u = Cluster("U " + std::to_string(round));
    Indicators(s, 3);
    Indicators(t, 2);

    auto [st, tu] = Together([&] { return Merge(admin_, s, t); }, [&] { return Merge(admin_, t, u); });
    ASSERT_EQ(tu.status, 200) << tu.body;
    if (st.status == 200) {
      EXPECT_EQ(EdgesOf(u), "5");
    } else {
      ASSERT_EQ(st.status, 400) << st.body;
      EXPECT_EQ(ErrorText(st), "cluster is archived");
      EXPECT_EQ(EdgesOf(s), "3");
      EXPECT_EQ(EdgesOf(u), "2");
    }
    EXPECT_EQ(EdgesOf(t), "0");
  }
}

TEST_P(MergeGuardE2E, OfTwoMergesOfOneSourceAtOnceOneGoesThrough) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string source = Cluster("Source " + std::to_string(round));
    const std::string left = Cluster("Left " + std::to_string(round));
    const std::string right = Cluster("Right " + std::to_string(round));
    Indicators(source, 3);

    auto [ra, rb] = Together([&] { return Merge(admin_, source, left); }, [&] { return Merge(admin_, source, right); });
    ASSERT_EQ((std::set<int>{ra.status, rb.status}), (std::set<int>{200, 400})) << ra.body << " | " << rb.body;
    const probe::Reply& lost = ra.status == 400 ? ra : rb;
    EXPECT_EQ(ErrorText(lost), "cluster is archived");
    const std::string winner = ra.status == 200 ? left : right;
    const std::string loser = ra.status == 200 ? right : left;
    EXPECT_EQ(EdgesOf(winner), "3");
    EXPECT_EQ(EdgesOf(loser), "0");
    EXPECT_EQ(EdgesOf(source), "0");
    EXPECT_EQ(json::parse(s_->Sql("SELECT properties FROM graph_nodes WHERE id = '" + source + "'"))["merge"]["target_id"],
              winner);
    EXPECT_EQ(Audits("merge", source), "1");

    // Two unmerges at once: one replays the record, the other finds none.
    auto [r1, r2] = Together([&] { return Unmerge(admin_, source); }, [&] { return Unmerge(admin_, source); });
    ASSERT_EQ((std::set<int>{r1.status, r2.status}), (std::set<int>{200, 400})) << r1.body << " | " << r2.body;
    EXPECT_EQ(ErrorText(r1.status == 400 ? r1 : r2), "cluster has no merge to undo");
    EXPECT_EQ(EdgesOf(source), "3");
    EXPECT_EQ(EdgesOf(winner), "0");
    EXPECT_EQ(Archived(source), "active");
    EXPECT_EQ(Audits("unmerge", source), "1");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MergeGuardE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
