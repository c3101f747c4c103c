// The campaign dashboard: per campaign, its counted insights rolled up into
// counts, a TLP mix and a twelve-day histogram.
#include "campaign/campaign.h"

#include "data/client.h"
#include "data/gen/campaign.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "insight/insight.h"

#include <algorithm>
#include <unordered_set>

namespace nq::campaign {

namespace {

namespace cmp = data::campaign;
namespace ins = data::insight;

// The int64_t factor keeps the product in 64 bits: 86,400,000,000,000 would overflow a 32-bit int.
constexpr int64_t kDayNs = int64_t{86400} * 1000000000;
// A level's position here is also its slot in Rollup::tlp_mix. ComputeRollup counts by this index
// and ToJSON names the counts by it, so both follow any change of order.
constexpr const char* kLadder[4] = {"white", "green", "amber", "red"};

}  // namespace

// ordered_json keeps the keys in the order they are added, so the mix reads from white to red and
// the fields come out as listed.
nlohmann::ordered_json ToJSON(const Rollup& r) {
  nlohmann::ordered_json mix = nlohmann::ordered_json::object();
  for (size_t i = 0; i < 4; ++i) mix[kLadder[i]] = r.tlp_mix[i];
  nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
  for (int64_t n : r.activity_buckets) buckets.push_back(n);
  return {{"id", r.id.String()},
          {"name", r.name},
          {"impact", r.impact},
          {"updated_at", r.updated_at.RFC3339()},
          {"insights_count", r.insights_count},
          {"clusters_count", r.clusters_count},
          {"orgs_count", r.orgs_count},
          {"tlp_mix", std::move(mix)},
          {"activity_buckets", std::move(buckets)},
          {"bucket_start_date", r.bucket_start_date}};
}

Time TruncateToDay(const Time& t) {
  const Time::Civil c = t.ToCivil();
  return Time::FromCivil(c.year, c.month, c.day);
}

// Both ends are whole days, so the quotient is exact. With a first day of 1 March, 12 March 15:00
// truncates to 12 March and gives 11, while any time before 1 March gives -1. The cap keeps a far
// future time within int; the caller drops indexes past the last bucket.
int BucketIndex(const Time& t, const Time& first_day) {
  if (t < first_day) return -1;
  const int64_t days = TruncateToDay(t.UTC()).Sub(first_day) / kDayNs;
  return days > 1000000 ? 1000000 : static_cast<int>(days);
}

// Reads the Tenant and Nodes edges of each insight, so Dashboard must load them first; without
// them the organisation and cluster counts stay zero.
Rollup ComputeRollup(const data::Campaign& c, const Time& first_day) {
  Rollup r;
  r.id = c.ID;
  r.name = c.Name;
  r.impact = c.Impact.empty() ? "unknown" : c.Impact;
  r.updated_at = c.UpdatedAt;
  r.bucket_start_date = first_day.UTC().DateKey();
  // Sets, because insights can share a tenant or a node: three insights of one tenant that all
  // touch the same cluster add one organisation and one cluster.
  std::unordered_set<Uuid> orgs, clusters;
  for (const auto& i : c.Edges.Insights) {
    ++r.insights_count;
    for (size_t k = 0; k < 4; ++k) {
      if (i->TLP == kLadder[k]) ++r.tlp_mix[k];
    }
    if (i->Edges.Tenant) orgs.insert(i->Edges.Tenant->ID);
    for (const auto& n : i->Edges.Nodes) {
      if (n->TypeName == "cluster") clusters.insert(n->ID);
    }
    // An insight outside the window still counts in insights_count and the mix, so the buckets may
    // add up to less than the total.
    const int b = BucketIndex(i->CreatedAt, first_day);
    if (b >= 0 && b < kBuckets) ++r.activity_buckets[static_cast<size_t>(b)];
  }
  r.orgs_count = static_cast<int64_t>(orgs.size());
  r.clusters_count = static_cast<int64_t>(clusters.size());
  return r;
}

Result<std::vector<Rollup>> Dashboard(const Context& ctx, const data::Client& db, std::string_view clearance,
                                      int limit, const Uuid& tenant, const Time& now) {
  if (limit <= 0) limit = kDefaultDashboardLimit;
  if (limit > kMaxDashboardLimit) limit = kMaxDashboardLimit;
  const std::vector<std::string> levels = insight::AllowedTLPs(clearance);
  // One statement per level: the campaigns with their counted insights,
  // then those insights' tenants (the id alone) and nodes (id and type
  // alone) for all of them at once.
  auto rows = db.Campaign()
                  .Query()
                  .Where({cmp::Tenant.HasWith({data::tenant::ID(tenant)}), cmp::Archived(false)})
                  .Order(cmp::UpdatedAt.Desc())
                  .Limit(limit)
                  .With(cmp::Insights,
                        [&levels](data::TypedQuery<data::Insight>& q) {
                          // This narrows the loaded insights, not the campaigns: one with no
                          // matching insight is still listed, with zero counts.
                          q.Where({ins::Archived(false), ins::TLP.In(levels)});
                        })
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing campaigns: ");
  std::vector<std::shared_ptr<data::Insight>> counted;
  // Keyed by pointer, so an object shared by several campaigns is queued once. The queue shares
  // ownership with the campaigns' edges, and what is loaded below shows up in the rollups.
  std::unordered_set<const data::Insight*> held;
  for (const auto& c : *rows) {
    for (const auto& i : c->Edges.Insights) {
      if (held.insert(i.get()).second) counted.push_back(i);
    }
  }
  if (!counted.empty()) {
    Error e = db.Insight()
                  .Query()
                  .With(ins::Tenant, [](data::TypedQuery<data::Tenant>& t) { t.ctx()->Fields = {"id"}; })
                  .With(ins::Nodes,
                        [](data::TypedQuery<data::GraphNode>& n) {
                          // ComputeRollup reads just these two fields of a node; one that needs
                          // another must add it here.
                          n.ctx()->Fields = {"id", data::graphnode::FieldTypeName};
                        })
                  .LoadEdgesOf(ctx, counted);
    if (e) return Wrap(e, "listing campaigns: ");
  }
  std::vector<Rollup> out;
  if (rows->empty()) return out;
  // Eleven days back plus today makes twelve days: on 12 March the first bucket is 1 March and
  // today falls in bucket 11.
  const Time first_day = TruncateToDay(now.UTC().Add(-11 * kDayNs));
  out.reserve(rows->size());
  for (const auto& c : *rows) out.push_back(ComputeRollup(*c, first_day));
  // Newest first; campaigns with equal times keep the order of the query.
  std::stable_sort(out.begin(), out.end(), [](const Rollup& a, const Rollup& b) { return a.updated_at > b.updated_at; });
  return out;
}

}  // namespace nq::campaign
