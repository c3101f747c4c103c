// Every organisation with its usage figures, for the platform administrator:
// members (enabled and all, the latest sign-in), consortium memberships and
// the mean size of those consortia, bounties, insights and graph nodes. The
// figures come from one grouped count per table, not from queries per
// organisation.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nq::data {
class Client;
}

namespace nq::dashboard {

struct OrgStats {
  Uuid id;
  std::string name;
  Time created_at;
  int64_t active_users = 0, total_users = 0, nqx_balance = 0, consortiums_member_of = 0, consortiums_created = 0;
  double avg_consortium_members = 0;
  int64_t total_bounties = 0, total_insights = 0, graph_node_count = 0;
  std::optional<Time> last_activity_at;

  nlohmann::ordered_json ToJSON() const;
};

// The organisations in name order. Only a failure to read the organisations,
// their users, bounties or memberships fails it; an insight or node count
// that fails leaves its figures at 0.
Result<std::vector<OrgStats>> ListOrganizations(const Context& ctx, const data::Client& db);

}  // namespace nq::dashboard
