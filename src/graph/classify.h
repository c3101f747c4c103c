// The cluster edit decision for a node, read from the database: the acting
// tenant's mode, whether the actor is exempt, the clusters the node forms (or
// that form it) and their ownership records.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "data/client.h"
#include "graph/clusterown.h"

namespace nq::clusterown {

// The tenant's normalised mode; "open" for a nil id or anything unreadable.
std::string EffectiveMode(const Context& ctx, const data::Client& db, const Uuid& tenant);
// Whether the actor is exempt: role type "admin", or an "operator" with
// organisation role "org_admin". An unreadable user is not.
bool IsActorAdmin(const Context& ctx, const data::Client& db, const Uuid& user);
// The clusters joined to `node` by a "forms" edge in either direction, in the
// database's order (one id per edge; the node itself never counts).
Result<std::vector<Uuid>> FormedClusters(const Context& ctx, const data::Client& db, const Uuid& node);
// The decision for `actor` changing `node` on behalf of `tenant`; an error when
// the edges or ownership records could not be read.
Result<EditDecision> ClassifyNodeForActor(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                          const Uuid& node, const Uuid& actor);
// Gives a new cluster node its creator as sole owner when governance is on and
// the cluster has no ownership yet: the new record's id, or the nil id.
Result<Uuid> BootstrapOwner(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& owner,
                            const Uuid& cluster);

}  // namespace nq::clusterown
