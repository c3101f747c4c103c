// A cluster against its own history: members that joined before the window
// against those that joined within it, and the drift alerts of the scoring run.
#include "accounts/notifications/notify.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/notification.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"
#include "graph/neighbourhood.h"
#include "signature/service.h"

#include <fmt/format.h>

#include <algorithm>

namespace nq::signature {
namespace {

namespace ge = data::graphedge;
namespace gn = data::graphnode;
namespace co = data::clusterownership;
namespace ug = data::usergroup;
namespace nt = data::notification;
using OJ = nlohmann::ordered_json;

// The 64-bit operand matters: the product, 86400000000000, does not fit in 32 bits.
constexpr int64_t kDayNs = int64_t{86400} * 1000000000;

// One side of the comparison. The node count includes the cluster node itself when the graph
// returns it.
struct Slice {
  Bundle bundle;
  int64_t nodes = 0;
};

// Builds the bundle from the subgraph over the cluster and the given members. The cluster is added
// to the ids so that edges between it and the members are part of the shape. The count is of nodes
// returned, not of ids asked for.
Result<Slice> SliceBundle(const Context& ctx, const data::Client& db, const std::vector<Uuid>& members,
                          const Uuid& tenant, const Uuid& cluster) {
  std::vector<Uuid> ids{cluster};
  ids.insert(ids.end(), members.begin(), members.end());
  auto g = graph::InducedSubgraph(ctx, db, graph::Viewer{tenant, {}, "red"}, ids);
  if (!g.ok()) return g.error();
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  Convert(g->nodes, g->edges, {}, nodes, edges);
  return Slice{ComputeBundle(nodes, edges, std::nullopt), static_cast<int64_t>(g->nodes.size())};
}

Result<bool> AlertDrift(const Context& ctx, const data::Client& db, const DriftResult& d, const Uuid& tenant,
                        const Uuid& cluster) {
  // Looks for an unread drift alert on this cluster for whichever recipient, so one owner's unread
  // alert holds back new ones for all owners until it is read.
  auto open = db.Notification()
                  .Query()
                  .Where({nt::Kind.EQ("signature_drift"), nt::ClusterRef.EQ(cluster.String()), nt::ReadAt.IsNil()})
                  .Exist(ctx);
  if (!open.ok()) return open.error();
  if (*open) return false;
  const auto owners = ClusterOwnerRecipients(ctx, db, cluster);
  if (owners.empty()) return false;
  const std::string msg = fmt::format(
      "A cluster's recent activity has drifted from its historical shape ({:.0f}% different over the last {} days) "
      "\u2014 its tradecraft may be shifting.",
      d.drift * 100, d.window_days);
  return NotifyRecipients(ctx, db, owners, {tenant, Uuid(), Uuid(), "action", "signature_drift", cluster, cluster, msg});
}

}  // namespace

// Takes the notification by value because the recipient is overwritten for each one. Stops at the
// first failure, and the error text tells whether earlier ones were written. True means at least
// one was written; an empty list gives false.
Result<bool> NotifyRecipients(const Context& ctx, const data::Client& db, const std::vector<Uuid>& recipients,
                              accounts::notify::NewNotification n) {
  bool wrote = false;
  for (const Uuid& r : recipients) {
    n.recipient = r;
    if (Error e = accounts::notify::Create(ctx, db, n)) {
      return Wrap(e, wrote ? "writing notification (earlier ones written): " : "writing notification: ");
    }
    wrote = true;
  }
  return wrote;
}

// When comparable is false, scores is null and the similarity and drift numbers do not come from a
// comparison.
OJ DriftResult::ToJson() const {
  return OJ{{"comparable", comparable},   {"similarity", similarity}, {"drift", drift},
            {"baseline_nodes", baseline_nodes}, {"recent_nodes", recent_nodes}, {"window_days", window_days},
            {"scores", comparable ? ScoresJson(scores) : OJ()}};
}

// Membership is a "forms" edge from the member into the cluster, so the creation time of the edge
// serves as the joining time.
Result<std::vector<std::shared_ptr<data::GraphEdge>>> ClusterMemberEdges(const Context& ctx, const data::Client& db,
                                                                        const Uuid& tenant, const Uuid& cluster) {
  auto edges = db.GraphEdge()
                   .Query()
                   .Where({ge::TypeName.EQ("forms"), ge::Org.HasWith({data::tenant::ID(tenant)}),
                           ge::ToNode.HasWith({gn::ID(cluster)})})
                   .All(ctx);
  if (!edges.ok()) return Wrap(edges.error(), "loading cluster members: ");
  return edges;
}

std::vector<Uuid> ClusterOwnerRecipients(const Context& ctx, const data::Client& db, const Uuid& cluster) {
  // The nested With calls load the group's members and admin along with the row; the code below
  // reads them from Edges.
  auto rows = db.ClusterOwnership()
                  .Query()
                  .Where(co::Cluster.HasWith({gn::ID(cluster)}))
                  .With(co::OwnerGroup, [](auto& q) { q.With(ug::Members).With(ug::Admin); })
                  .All(ctx);
  // Exactly one ownership row is needed. None, several or a failed query gives an empty list, and
  // so no recipients.
  if (!rows.ok() || rows->size() != 1) return {};
  const auto& group = rows->front()->Edges.OwnerGroup;
  if (!group) return {};
  std::vector<Uuid> out;
  for (const auto& m : group->Edges.Members) {
    if (std::find(out.begin(), out.end(), m->ID) == out.end()) out.push_back(m->ID);
  }
  // An admin who is also a member is listed once: members A and B with admin A give A, B.
  if (group->Edges.Admin && std::find(out.begin(), out.end(), group->Edges.Admin->ID) == out.end()) {
    out.push_back(group->Edges.Admin->ID);
  }
  return out;
}

Result<DriftResult> ClusterDrift(const Context& ctx, const data::Client& db, int64_t window_days, const Uuid& tenant,
                                 const Uuid& cluster) {
  // A window below one day is replaced by 90 days, and the result reports the value really used.
  const int64_t window = window_days < 1 ? 90 : window_days;
  const Time cutoff = Time::Now().UTC().Add(-window * kDayNs);
  auto edges = ClusterMemberEdges(ctx, db, tenant, cluster);
  if (!edges.ok()) return edges.error();
  std::vector<Uuid> baseline, recent;
  // Splits by the age of the edge, not of the node: with a 30-day window a member linked 31 days
  // ago is baseline and one linked 29 days ago is recent. An edge without a source node is
  // skipped.
  for (const auto& e : *edges) {
    auto from = e->FkGraphNodeOutboundEdges();
    if (!from) continue;
    (e->CreatedAt < cutoff ? baseline : recent).push_back(*from);
  }
  DriftResult out;
  out.window_days = window;
  // With one side empty there is nothing to compare; this is a normal result, not an error.
  if (baseline.empty() || recent.empty()) return out;
  auto base = SliceBundle(ctx, db, baseline, tenant, cluster);
  if (!base.ok()) return base.error();
  auto now = SliceBundle(ctx, db, recent, tenant, cluster);
  if (!now.ok()) return now.error();
  out.baseline_nodes = base->nodes;
  out.recent_nodes = now->nodes;
  // The cluster node is part of both slices, so more than one node is needed for a slice to have a
  // member in it.
  if (base->nodes > 1 && now->nodes > 1) {
    out.scores = ScoreBundles(base->bundle, now->bundle);
    // The best lens decides: scores of 0.2 and 0.7 give similarity 0.7 and drift 0.3, so one lens
    // that still matches well keeps the drift low.
    for (const auto& l : out.scores) out.similarity = std::max(out.similarity, l.score);
    out.drift = 1 - out.similarity;
    out.comparable = true;
  }
  return out;
}

Result<bool> RunDrift(const Context& ctx, const data::Client& db, int64_t window_days, double threshold,
                      const Uuid& tenant, const Uuid& cluster) {
  auto d = ClusterDrift(ctx, db, window_days, tenant, cluster);
  if (!d.ok()) return d.error();
  // The threshold is a minimum similarity, not an amount of drift: at 0.6, a similarity of 0.6
  // stays quiet and 0.5 goes on to alert with "50% different".
  if (!d->comparable || d->similarity >= threshold) return false;
  return AlertDrift(ctx, db, *d, tenant, cluster);
}

}  // namespace nq::signature
