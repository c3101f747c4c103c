// Cluster governance of the query language's writes: which owned clusters a
// mutation or a deletion touches, their ownership records, and the decision of
// the acting tenant's mode over them. Reads only; a failed read counts as no
// cluster or no ownership.
#pragma once

#include <memory>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/client_fwd.h"
#include "graph/clusterown.h"

namespace nq::nqql {

inline constexpr int kClusterIDsPerQuery = 1000;

// May the mutation be applied (allow), must it wait for review, or is it
// refused? Judges the clusters the subject already forms (in either direction;
// a nil subject has none) and the target nodes of type "cluster". Never fails.
clusterown::EditDecision GovernanceForMutation(const Context& ctx, const data::Client& db,
                                               const std::vector<std::shared_ptr<data::GraphNode>>& targets,
                                               const Uuid& tenant, const Uuid& actor, const Uuid& subject);

// Whether the actor may archive the node: anything but allow is the
// PermissionError "cluster ownership: only owners can modify nodes in this cluster".
Error CheckClusterOwnership(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& node,
                            const Uuid& actor);

// The ownership records of the clusters, with owner users, the owner group and
// its members, and the cluster loaded: one query per `per_query` ids (0 or less
// means kClusterIDsPerQuery). The first failing query's error, and nothing else.
Result<std::vector<std::shared_ptr<data::ClusterOwnership>>> OwnershipsForClusters(
    const Context& ctx, const data::Client& db, const std::vector<Uuid>& clusters, int per_query = kClusterIDsPerQuery);

// The actor's decision on one cluster under the mode of the tenant that owns
// the cluster: allow for an unowned cluster; deny together with the error when
// the records cannot be read or there is more than one.
struct ClusterClass {
  clusterown::Decision decision = clusterown::Decision::Allow;
  Error err;
};
ClusterClass ClassifyClusterForActor(const Context& ctx, const data::Client& db, const Uuid& cluster,
                                     const Uuid& actor);

}  // namespace nq::nqql
