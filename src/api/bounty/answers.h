// The JSON answers of bounties and submissions. Edges are written from an
// allow-list: a tenant as its id and name, a user as its id and the fields
// its attribution shows (blanked where the attribution redacts them); no
// balance, billing address, payment ids, role, clearance or verification.
#pragma once

#include "bounty/bounty.h"

#include <nlohmann/json.hpp>

#include "api/caller/request.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

namespace nq::attribution {
class Key;
}

namespace nq::bountyroutes {

using OJson = nlohmann::ordered_json;

// The caller as the bounty service's views take it.
inline bounty::Viewer ViewerOf(const api::Caller& who) {
  return {who.user->RoleType, who.user->TLP, who.user->Edges.Tenant->ID, who.user->ID};
}

// A tenant edge: its id and name.
OJson TenantEdge(const data::Tenant& t);
// A user edge: its id and, unless `redact`, the names it has.
OJson UserEdge(const data::User& u, bool redact);

// A bounty with its edges and, when its tenant is loaded, its attribution as
// `viewer` sees it.
OJson BountyAnswer(const attribution::Key* key, const data::Bounty& b, const Uuid& viewer);
// A submission with the edges that were loaded; its user redacted as the
// attribution of the user's tenant says to `viewer`.
OJson SubmissionAnswer(const attribution::Key* key, const data::BountyResponse& s, const Uuid& viewer);

}  // namespace nq::bountyroutes
