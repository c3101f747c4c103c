/*
 * Turns a write into the clusters it touches, those clusters into ownership rows, and the rows
 * into a verdict from clusterown::Decide. The mutation and archive checks share DecideOver, which
 * takes a whole list of clusters and the acting tenant's mode; ClassifyClusterForActor reads a
 * single record itself and uses the mode found for the cluster. The three checks let a nil actor
 * or an admin through before any ownership is read.
 */
#include "nqql/governance.h"

#include <algorithm>

#include "data/errors.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/graph_node.h"
#include "graph/classify.h"
#include "graph/clusterown_store.h"
#include "nqql/exec.h"

namespace nq::nqql {
namespace gn = data::graphnode;
namespace co = data::clusterownership;

namespace {

// The clusters `node` forms; none when they cannot be read.
std::vector<Uuid> FormedClusters(const Context& ctx, const data::Client& db, const Uuid& node) {
  auto ids = clusterown::FormedClusters(ctx, db, node);
  return ids.ok() ? std::move(*ids) : std::vector<Uuid>();
}

// The decision of the acting tenant's mode over the clusters' ownership
// records; allow when there are none or they cannot be read.
clusterown::EditDecision DecideOver(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                    const std::vector<Uuid>& clusters, const Uuid& actor) {
  if (clusters.empty()) return {};
  auto rows = OwnershipsForClusters(ctx, db, clusters);
  // The default EditDecision stands for allow here, and CheckClusterOwnership compares against
  // exactly that value, so the default must stay allow.
  if (!rows.ok() || rows->empty()) return {};
  std::vector<clusterown::Ownership> records;
  records.reserve(rows->size());
  for (const auto& r : *rows) records.push_back(clusterown::ToOwnership(*r));
  // The mode is looked up only once there are records to judge, and all records go into one Decide
  // call, giving one verdict for the whole write.
  return clusterown::Decide(clusterown::EffectiveMode(db, ctx, tenant), records, actor);
}

}  // namespace

clusterown::EditDecision GovernanceForMutation(const Context& ctx, const data::Client& db,
                                               const std::vector<std::shared_ptr<data::GraphNode>>& targets,
                                               const Uuid& tenant, const Uuid& actor, const Uuid& subject) {
  if (actor.IsNil() || clusterown::IsActorAdmin(db, ctx, actor)) return {};
  std::vector<Uuid> clusters;
  // Keeps each cluster once, in first-seen order: a subject forming A and B with target B gives A,
  // B. The search is linear.
  auto add = [&](const Uuid& id) {
    if (!id.IsNil() && std::find(clusters.begin(), clusters.end(), id) == clusters.end()) clusters.push_back(id);
  };
  if (!subject.IsNil()) {
    for (const auto& id : FormedClusters(ctx, db, subject)) add(id);
  }
  // A target counts only when it is itself a cluster, by its own id; clusters that other targets
  // belong to are not looked up. Null entries are skipped.
  for (const auto& t : targets) {
    if (t && t->TypeName == "cluster") add(t->ID);
  }
  return DecideOver(ctx, db, tenant, clusters, actor);
}

Error CheckClusterOwnership(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& node,
                            const Uuid& actor) {
  if (actor.IsNil() || clusterown::IsActorAdmin(db, ctx, actor)) return {};
  if (DecideOver(ctx, db, tenant, FormedClusters(ctx, db, node), actor).decision == clusterown::Decision::Allow) {
    return {};
  }
  return Error(std::make_shared<PermissionError>("cluster ownership: only owners can modify nodes in this cluster"));
}

// With 2500 ids and the default size the reads take 1000, 1000 and 500 ids. An id repeated in two
// chunks brings its record twice, so pass distinct ids. An empty list runs no query and gives an
// empty result.
Result<std::vector<std::shared_ptr<data::ClusterOwnership>>> OwnershipsForClusters(const Context& ctx,
                                                                                   const data::Client& db,
                                                                                   const std::vector<Uuid>& clusters,
                                                                                   int per_query) {
  std::vector<std::shared_ptr<data::ClusterOwnership>> out;
  const size_t chunk = per_query > 0 ? static_cast<size_t>(per_query) : static_cast<size_t>(kClusterIDsPerQuery);
  for (size_t at = 0; at < clusters.size(); at += chunk) {
    std::vector<Uuid> ids(clusters.begin() + static_cast<std::ptrdiff_t>(at),
                          clusters.begin() + static_cast<std::ptrdiff_t>(std::min(clusters.size(), at + chunk)));
    auto q = db.ClusterOwnership().Query().Where(co::Cluster.HasWith({gn::ID.In(ids)})).With(co::Cluster);
    auto rows = clusterown::EagerOwners(q).All(ctx);
    if (!rows.ok()) return rows.error();
    for (auto& r : *rows) out.push_back(std::move(r));
  }
  return out;
}

ClusterClass ClassifyClusterForActor(const Context& ctx, const data::Client& db, const Uuid& cluster,
                                     const Uuid& actor) {
  if (actor.IsNil() || clusterown::IsActorAdmin(db, ctx, actor)) return {};
  auto q = db.ClusterOwnership().Query().Where(co::Cluster.HasWith({gn::ID(cluster)}));
  // Not found means unowned and leaves the default allow; other failures reach the caller in err.
  auto row = clusterown::EagerOwners(q).Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return {};
    return {clusterown::Decision::Deny, row.error()};
  }
  const auto mode = clusterown::EffectiveModeForCluster(db, ctx, cluster);
  return {clusterown::Decide(mode, {clusterown::ToOwnership(**row)}, actor).decision, Error()};
}

}  // namespace nq::nqql
