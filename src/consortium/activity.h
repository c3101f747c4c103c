// Two read-only views of consortia: the activity feed of one consortium (what
// its memberships, invitations and share requests say happened, newest
// first) and the calling tenant's contribution to each of its consortia
// (its node count, the total and its rank among the contributing
// organisations). Both are computed on demand; nothing is stored for them.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/client.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::consortium {

struct ActivityEntry {
  std::string type;
  Time at;
  std::string actor;          // left out of the JSON when empty
  nlohmann::ordered_json details;  // left out when null or empty
};
nlohmann::ordered_json ToJSON(const ActivityEntry& e);

// The feed's limit: `limit` when it is an integer from 1 to 200, else 50.
int ActivityLimit(std::string_view limit);

// Every entry after `since` (strictly), newest first, at most `limit`. A read
// that fails gives no entries and is not reported.
std::vector<ActivityEntry> ListActivity(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                        const Time& since, int limit);

struct Contribution {
  Uuid consortium_id;
  std::string consortium_name, consortium_slug;
  int64_t my_count = 0, total_count = 0, my_rank = 0, total_contributors = 0, next_up_count = 0;
};
nlohmann::ordered_json ToJSON(const Contribution& c);

// One item per active membership of the tenant, largest `my_count` first,
// counting the nodes created at or after `now - window` (all when the window
// is zero or less).
Result<std::vector<Contribution>> ContributionsForTenant(const Context& ctx, const data::Client& db, int64_t window_ns,
                                                         const Uuid& tenant, const Time& now = Time::Now());

// The window of a `window` parameter ("" or "30d", "7d", "90d", "all" as no
// limit); none for any other text.
std::optional<int64_t> ContributionWindow(std::string_view window);

}  // namespace nq::consortium
