// Campaigns: a tenant's named grouping of insights about one threat campaign.
// The service keeps campaigns per tenant (create, list, read, full update,
// archive), links the tenant's insights to them, writes one audit row per
// change, and rolls the most recently changed campaigns up into the campaign
// dashboard. There is no role check: every user of a tenant may change every
// campaign of it. Archiving is one-way; rows are never deleted here.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "insight/insight.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
class Campaign;
}  // namespace nq::data

namespace nq::campaign {

using CampaignPtr = std::shared_ptr<data::Campaign>;

// Input the caller can correct, its text the message alone: the insight
// service's refusal, with the campaign's fields and messages.
using ValidationError = insight::ValidationError;
// The ValidationError inside `e`, when it is one.
std::optional<ValidationError> AsValidation(const Error& e);

// The editable fields of a campaign.
struct Fields {
  std::string name, description, objective, impact, query, tlp;
  bool targeted = false, active = false;
};

struct UpdateInput {
  Uuid tenant, actor, id;
  Fields fields;
};

// Saves a new campaign of the tenant; an empty impact is "unknown", an empty
// TLP "white".
Result<CampaignPtr> Create(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                           const Fields& f);

struct ListResult {
  std::vector<CampaignPtr> rows;  // with their creator and the linked insights listed below
  int64_t total = 0;              // the tenant's unarchived campaigns
};
// The tenant's unarchived campaigns, latest change first (ties by id
// descending), each with its unarchived linked insights at a TLP level the
// clearance admits; limit and offset are used as given.
Result<ListResult> List(const Context& ctx, const data::Client& db, std::string_view clearance, int64_t limit,
                        int64_t offset, const Uuid& tenant);
// One campaign of the tenant, archived or not, with its unarchived linked
// insights and its creator; the not-found kind when
// the tenant has none of that id.
Result<CampaignPtr> Get(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id);
// Replaces every editable field: what the input leaves empty is reset.
Result<CampaignPtr> Update(const Context& ctx, const data::Client& db, const UpdateInput& in);
Error Archive(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor, const Uuid& id);
// Links an insight of the tenant to a campaign of the tenant; a pair already
// linked stays one row. Plain service functions, also for automations.
Error LinkInsight(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                  const Uuid& campaign, const Uuid& insight);
Error UnlinkInsight(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                    const Uuid& campaign, const Uuid& insight);

// ---- the dashboard ----

inline constexpr int kBuckets = 12;
inline constexpr int kDefaultDashboardLimit = 8;
inline constexpr int kMaxDashboardLimit = 50;

struct Rollup {
  Uuid id;
  std::string name, impact;
  Time updated_at;
  int64_t insights_count = 0, clusters_count = 0, orgs_count = 0;
  // white, green, amber, red: always the four keys.
  std::array<int64_t, 4> tlp_mix{};
  std::array<int64_t, kBuckets> activity_buckets{};
  std::string bucket_start_date;  // YYYY-MM-DD
};
nlohmann::ordered_json ToJSON(const Rollup& r);

// The midnight (UTC) of the calendar day `t` falls on in its own zone.
Time TruncateToDay(const Time& t);
// The bucket of `t` counted from the first bucket's day: -1 before it, else
// whole days since it (11 is today when the first day is 11 days back).
int BucketIndex(const Time& t, const Time& first_day);
// The roll-up of one campaign whose counted insights are loaded, each with
// its tenant and nodes.
Rollup ComputeRollup(const data::Campaign& c, const Time& first_day);

// The roll-up of the tenant's most recently changed unarchived campaigns
// (limit 1 to 50; 0 or less is 8) over their unarchived insights at the
// levels the clearance admits. Four statements whatever the number of rows:
// campaigns, insights, their tenants, their nodes.
Result<std::vector<Rollup>> Dashboard(const Context& ctx, const data::Client& db, std::string_view clearance,
                                      int limit, const Uuid& tenant, const Time& now = Time::Now());

}  // namespace nq::campaign
