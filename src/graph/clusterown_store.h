// Cluster governance over the database: the tenant's mode, exempt actors, the
// first owner of a new cluster, who hears about changes, and the ownership
// records of a cluster (read with their owners, replaced as one unit).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/client_fwd.h"
#include "graph/clusterown.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace nq::clusterown {

// The tenant's governance mode, normalised; "open" for a nil, missing or
// unreadable tenant.
std::string_view EffectiveMode(const data::Client& db, const Context& ctx, const Uuid& tenant_id);
// The mode of the tenant that owns the graph node; "open" when the node, its
// tenant or the read is missing.
std::string_view EffectiveModeForCluster(const data::Client& db, const Context& ctx, const Uuid& node_id);

// Whether the user is exempt from governance: role type "admin", or an
// "operator" whose organisation role is "org_admin". False for a nil,
// missing or unreadable user.
bool IsActorAdmin(const data::Client& db, const Context& ctx, const Uuid& user_id);

// Adds the loading of the owner users and of the owner group with its
// members (not its admin).
data::ClusterOwnershipQuery& EagerOwners(data::ClusterOwnershipQuery& q);

// A loaded record as the decision reads it.
Ownership ToOwnership(const data::ClusterOwnership& r);

// The users to tell about a change: owner users, then group members, then
// the group's admin, each once; nil ids left out. Empty for no record.
std::vector<Uuid> Recipients(const data::ClusterOwnership* r);

// Gives a new cluster node its first owner unless the tenant's mode is
// "open" or the cluster has an ownership record already; the new record's
// id, or the nil id when none was made.
Result<Uuid> BootstrapOwner(const data::Client& db, const Context& ctx, const Uuid& tenant_id,
                            const Uuid& owner_user_id, const Uuid& cluster_node_id);

// The new owners of a cluster.
struct OwnershipInput {
  std::optional<Uuid> group;
  std::vector<Uuid> users;  // each stored once
  bool enforced = false;
};
// Replaces every ownership record of the cluster with one new record (mode
// empty), in one transaction under the cluster's lock: concurrent
// replacements leave exactly one record.
Result<std::shared_ptr<data::ClusterOwnership>> ReplaceOwnership(const data::Client& db, const Context& ctx,
                                                                 const Uuid& cluster_node_id,
                                                                 const OwnershipInput& in);

}  // namespace nq::clusterown
