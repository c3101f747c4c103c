// The periodic scoring of changed clusters against the tenant's signatures,
// its run records and its match alerts.
#include "accounts/notifications/notify.h"
#include "core/kvlog.h"
#include "data/gen/automation_run.h"
#include "data/gen/graph_edge.h"
#include "data/gen/notification.h"
#include "data/gen/tenant.h"
#include "graph/neighbourhood.h"
#include "signature/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace nq::signature {
namespace {

namespace ge = data::graphedge;
namespace gn = data::graphnode;
namespace gs = data::graphsignature;
namespace ar = data::automationrun;
namespace nt = data::notification;
namespace tsc = data::tenantsignatureconfig;

// One microsecond in nanoseconds, the unit of time differences here. It is the step by which the
// watermark is set back before a cluster that was left out.
constexpr int64_t kMicro = 1000;
constexpr auto kFinishTimeout = std::chrono::seconds(10);

Time Later(const Time& a, const Time& b) { return a < b ? b : a; }

struct ClusterLoad {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

// The cluster and its members (the from-nodes of its "forms" edges), as the
// tenant's own graph at every level holds them.
Result<ClusterLoad> ClusterSubgraph(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                    const Uuid& cluster) {
  auto edges = ClusterMemberEdges(ctx, db, tenant, cluster);
  if (!edges.ok()) return edges.error();
  // The cluster's own node goes in first, so the subgraph holds it even when no member edge is
  // found.
  std::vector<Uuid> ids{cluster};
  for (const auto& e : *edges) {
    // An edge without a from-node adds no member.
    if (auto from = e->FkGraphNodeOutboundEdges()) ids.push_back(*from);
  }
  auto g = graph::InducedSubgraph(ctx, db, graph::Viewer{tenant, {}, "red"}, ids);
  if (!g.ok()) return g.error();
  ClusterLoad out;
  Convert(g->nodes, g->edges, {}, out.nodes, out.edges);
  return out;
}

// Falls through in order: the owners of the signature's cluster, then its creator, then nobody. A
// cluster that yields no owners counts the same as no cluster at all.
std::vector<Uuid> SignatureOwnerRecipients(const Context& ctx, const data::Client& db, const data::GraphSignature& s) {
  if (auto cluster = s.FkGraphSignatureCluster()) {
    auto owners = ClusterOwnerRecipients(ctx, db, *cluster);
    if (!owners.empty()) return owners;
  }
  if (auto creator = s.FkGraphSignatureCreator()) return {*creator};
  return {};
}

Result<bool> AlertMatch(const Context& ctx, const data::Client& db, const data::GraphSignature& s, double best,
                        const Uuid& tenant, const Uuid& cluster) {
  // A pair of signature and cluster is alerted once: an earlier notification of this kind for both
  // ends it here with false, whatever its score was. Repeated scoring of the same cluster relies
  // on this to stay quiet. The kind, signature and cluster passed to NotifyRecipients below must
  // stay in step with these three conditions.
  auto seen = db.Notification()
                  .Query()
                  .Where({nt::Kind.EQ("signature_match"), nt::SubjectRef.EQ(s.ID.String()),
                          nt::ClusterRef.EQ(cluster.String())})
                  .Exist(ctx);
  if (!seen.ok()) return seen.error();
  if (*seen) return false;
  const std::string msg = fmt::format(
      "Activity in a cluster matches the attribution signature {} (score {:.2f}) \u2014 possible attribution or "
      "merge.",
      Quote(s.Name), best);
  return NotifyRecipients(ctx, db, SignatureOwnerRecipients(ctx, db, s),
                          {tenant, Uuid(), Uuid(), "action", "signature_match", s.ID, cluster, msg});
}

// The live bundle is computed once and compared with each candidate in turn. Returns the number of
// candidates that led to a new alert, not the number that matched; an error means the cluster's
// graph could not be loaded.
Result<int64_t> ScoreCluster(const Context& ctx, const data::Client& db, const std::vector<SignaturePtr>& candidates,
                             const std::vector<std::string>& lenses, double min_score, const Uuid& tenant,
                             const Uuid& cluster) {
  auto sub = ClusterSubgraph(ctx, db, tenant, cluster);
  if (!sub.ok()) return sub.error();
  // A cluster node without members has no structure to compare, so it counts as scored with no
  // alerts, not as failed.
  if (sub->nodes.size() < 2) return int64_t{0};
  const Bundle live = ComputeBundle(sub->nodes, sub->edges, std::nullopt);
  int64_t alerts = 0;
  for (const auto& c : candidates) {
    // A cluster would naturally match the signature attached to it, so that one is passed over. An
    // unattached signature has an empty optional here, which equals no id, and stays in.
    if (c->FkGraphSignatureCluster() == cluster) continue;
    auto stored = SketchBundle(*c);
    if (!stored.ok()) continue;
    double best = 0;
    for (const auto& l : ScoreBundles(live, *stored)) {
      // Only the tenant's chosen lenses count. With topology chosen alone, a 0.95 on another lens
      // is ignored and a 0.6 on topology makes best 0.6.
      if (std::find(lenses.begin(), lenses.end(), l.lens) != lenses.end()) best = std::max(best, l.score);
    }
    // The threshold is inclusive: a best score equal to min_score still alerts.
    if (best < min_score) continue;
    auto a = AlertMatch(ctx, db, *c, best, tenant, cluster);
    if (!a.ok()) {
      kvlog::Warn("signature scoring: alert failed",
                  {{"cluster", cluster.String()}, {"sig", c->ID.String()}, {"err", a.error().Message()}});
      // A failed alert costs only this candidate; the rest are still compared and the cluster is
      // not reported as failed.
      continue;
    }
    if (*a) ++alerts;
  }
  return alerts;
}

// The automation run row of one scoring run. The id stays empty when the row could not be made,
// and Finish then does nothing, so the scoring doesn't depend on its record.
struct RunRecord {
  std::optional<Uuid> id;
  void Finish(const Context& ctx, const data::Client& db, const data::automationrun::RunStatus& status,
              int64_t total, int64_t failed, const std::string& error) const {
    if (!id) return;
    // A run cut off by its deadline is still recorded as ended.
    auto [fctx, cancel] = ctx.Done() ? WithTimeout(Context::Background(), kFinishTimeout)
                                     : std::pair<Context, std::function<void()>>{ctx, [] {}};
    // The node counters of the run row hold clusters here: how many were picked and how many of
    // those failed.
    auto u = db.AutomationRun()
                 .UpdateOneID(*id)
                 .SetRunStatus(status)
                 .SetTotalNodes(total)
                 .SetFailedNodes(failed)
                 .SetFinishedAt(Time::Now().UTC());
    if (!error.empty()) u.SetErrorMessage(error);
    (void)u.Save(fctx);
    cancel();
  }
};

}  // namespace

Result<std::vector<Uuid>> ChangedClusterIDs(const Context& ctx, const data::Client& db, const Time& since, int cap,
                                            const Uuid& tenant, const Time& start, Time* next_since) {
  auto edges = db.GraphEdge()
                   .Query()
                   .Where({ge::TypeName.EQ("forms"), ge::Org.HasWith({data::tenant::ID(tenant)}),
                           ge::Or({ge::UpdatedAt.GT(since), ge::FromNode.HasWith({gn::UpdatedAt.GT(since)}),
                                   ge::ToNode.HasWith({gn::UpdatedAt.GT(since)})})})
                   .With(ge::FromNode)
                   .With(ge::ToNode)
                   .All(ctx);
  if (!edges.ok()) return Wrap(edges.error(), "finding changed clusters: ");
  // Each cluster with its latest change; oldest first, so a cut leaves the
  // newest for the next run.
  std::map<Uuid, Time> latest;
  for (const auto& e : *edges) {
    const auto& to = e->Edges.ToNode;
    if (!to || to->TypeName != "cluster") continue;
    // The time of an edge is the latest of the edge and its two ends, and the map keeps the latest
    // over the cluster's edges. Edges at 5 and 9 put the cluster at 9.
    Time t = Later(e->UpdatedAt, to->UpdatedAt);
    if (e->Edges.FromNode) t = Later(t, e->Edges.FromNode->UpdatedAt);
    auto [it, fresh] = latest.emplace(to->ID, t);
    if (!fresh) it->second = Later(it->second, t);
  }
  std::vector<std::pair<Time, Uuid>> order;
  order.reserve(latest.size());
  for (const auto& [id, t] : latest) order.emplace_back(t, id);
  // Pairs sort by time first and by id on equal times, so the cut falls at the same place for the
  // same data.
  std::sort(order.begin(), order.end());
  std::vector<Uuid> out;
  if (next_since) *next_since = start;
  for (const auto& [t, id] : order) {
    if (cap > 0 && out.size() >= static_cast<size_t>(cap)) {
      // Left for the next run: the watermark stops just before it.
      if (next_since) *next_since = t.Add(-kMicro);
      break;
    }
    out.push_back(id);
  }
  return out;
}

Result<int64_t> RunScoringForTenant(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto cfg = GetOrCreateConfig(ctx, db, tenant);
  if (!cfg.ok()) return cfg.error();
  const data::TenantSignatureConfig& c = **cfg;
  if (!c.ScoringEnabled) return int64_t{0};
  // A tenant that has never run starts from the zero time, so its first run considers its whole
  // graph, as far as the cap allows.
  const Time since = c.LastRunAt.value_or(Time());
  // Taken before the clusters are read: a change made while the run is going on is later than this
  // watermark and is picked up by the next run.
  const Time start = Time::Now().UTC();
  RunRecord rec;
  auto made = db.AutomationRun()
                  .Create()
                  .SetAction("signature_score")
                  .SetTrigger("periodic")
                  .SetRunStatus(ar::RunStatusRunning)
                  .SetOrgID(tenant)
                  .SetStartedAt(start)
                  .Save(ctx);
  if (made.ok()) rec.id = (*made)->ID;
  Time watermark;
  auto clusters = ChangedClusterIDs(ctx, db, since, static_cast<int>(c.MaxClustersPerRun), tenant, start, &watermark);
  if (!clusters.ok()) {
    rec.Finish(ctx, db, ar::RunStatusFailed, 0, 0, clusters.error().Message());
    return clusters.error();
  }
  const int64_t total = static_cast<int64_t>(clusters->size());
  auto q = db.GraphSignature().Query().Where({gs::Tenant.HasWith({data::tenant::ID(tenant)}), gs::Archived(false)});
  // Unless the tenant includes unattached signatures, only those tied to a cluster are candidates.
  if (!c.IncludeUnattached) q.Where(gs::Cluster.Has());
  auto candidates = q.All(ctx);
  if (!candidates.ok()) {
    rec.Finish(ctx, db, ar::RunStatusFailed, total, 0, candidates.error().Message());
    return candidates.error();
  }
  std::vector<std::string> lenses;
  if (c.Lenses.is_array()) {
    for (const auto& l : c.Lenses) {
      if (l.is_string()) lenses.push_back(l.get<std::string>());
    }
  }
  // Settings that are no array, or hold no strings, fall back to the default lenses; an empty list
  // would let no lens count.
  if (lenses.empty()) lenses = DefaultLenses();
  int64_t alerts = 0, failed = 0;
  for (const Uuid& cluster : *clusters) {
    auto n = ScoreCluster(ctx, db, *candidates, lenses, c.MinScore, tenant, cluster);
    if (!n.ok()) {
      kvlog::Warn("signature scoring: cluster failed", {{"cluster", cluster.String()}, {"err", n.error().Message()}});
      ++failed;
      continue;
    }
    alerts += *n;
    // Drift is checked only for clusters whose scoring went through, and a drift failure is logged
    // without adding to the failed count.
    if (!c.DriftEnabled) continue;
    auto d = RunDrift(ctx, db, c.DriftWindowDays, c.DriftThreshold, tenant, cluster);
    if (!d.ok()) {
      kvlog::Warn("signature drift: cluster failed", {{"cluster", cluster.String()}, {"err", d.error().Message()}});
    } else if (*d) {
      ++alerts;
    }
  }
  if (Error e = ctx.Err()) {
    // Cut off: the watermark stays, so the next run looks at the same changes.
    Error cut = Wrap(e, "scoring run cut off: ");
    rec.Finish(ctx, db, ar::RunStatusFailed, total, failed, cut.Message());
    return cut;
  }
  // LastRunAt serves as the watermark and also as the start of the interval in RunAllTenants.
  // After a capped run it holds an older time, so the tenant can be due again sooner and work
  // through the rest.
  auto moved = db.TenantSignatureConfig().UpdateOneID(c.ID).SetLastRunAt(watermark).Save(ctx);
  // The alerts are already written, so a failed update doesn't fail the run. The next run sees the
  // same changes, and AlertMatch keeps it from repeating match alerts.
  if (!moved.ok()) {
    kvlog::Warn("signature scoring: update watermark failed",
                {{"tenant", tenant.String()}, {"err", moved.error().Message()}});
  }
  rec.Finish(ctx, db, ar::RunStatusSucceeded, total, failed, "");
  return alerts;
}

void RunAllTenants(const Context& ctx, const data::Client& db, const LogFn& log) {
  auto rows = db.TenantSignatureConfig().Query().Where(tsc::ScoringEnabled(true)).With(tsc::Tenant).All(ctx);
  if (!rows.ok()) {
    kvlog::Warn("signature scoring: list configs failed", {{"err", rows.error().Message()}});
    return;
  }
  const Time now = Time::Now().UTC();
  for (const auto& r : *rows) {
    if (!r->Edges.Tenant) continue;
    const Uuid tenant = r->Edges.Tenant->ID;
    // The interval is turned from minutes into nanoseconds: 15 minutes become 15 * 60 * 1000000000
    // = 900000000000. A tenant without a last run is due at once.
    if (r->LastRunAt && now.Sub(*r->LastRunAt) < r->IntervalMinutes * 60 * int64_t{1000000000}) continue;
    auto n = RunScoringForTenant(ctx, db, tenant);
    if (!n.ok()) {
      kvlog::Warn("signature scoring: tenant run failed", {{"tenant", tenant.String()}, {"err", n.error().Message()}});
      // One tenant's failure doesn't keep the others from their run.
      continue;
    }
    if (*n > 0 && log) {
      log(fmt::format("[-] signature scoring: tenant {} produced {} match alert(s)", tenant.String(), *n));
    }
  }
}

}  // namespace nq::signature
