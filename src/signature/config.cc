// A tenant's scoring settings: one row per tenant (a unique index keeps it so).
#include "core/quoted_text.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "signature/service.h"

#include <algorithm>

namespace nq::signature {
namespace {

namespace tsc = data::tenantsignatureconfig;
using OJ = nlohmann::ordered_json;

// A missing row comes back as a not-found error, which GetOrCreateConfig relies on to decide
// whether to create one.
Result<ConfigPtr> FirstOf(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  return db.TenantSignatureConfig().Query().Where(tsc::Tenant.HasWith({data::tenant::ID(tenant)})).First(ctx);
}

}  // namespace

// Reads first and creates only on not-found; another read error is returned at once, so a database
// failure does not lead to an insert.
Result<ConfigPtr> GetOrCreateConfig(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto found = FirstOf(ctx, db, tenant);
  if (found.ok()) return found;
  if (!data::IsNotFound(found.error())) return Wrap(found.error(), "reading signature config: ");
  auto created = db.TenantSignatureConfig().Create().SetTenantID(tenant).Save(ctx);
  if (created.ok()) return created;
  // Another request made the row meanwhile: the unique index refused ours.
  auto again = FirstOf(ctx, db, tenant);
  if (again.ok()) return again;
  // Reports the error of the insert, not of the second read, since the insert is what failed
  // first.
  return Wrap(created.error(), "creating signature config: ");
}

// Changes only the fields present in the patch and creates the row first if needed. Out-of-range
// numbers are pulled to the nearest limit instead of refused: an interval of 2 becomes 5, a
// min_score of 1.7 becomes 1.0.
Result<ConfigPtr> ApplyConfig(const Context& ctx, const data::Client& db, const Uuid& tenant, const ConfigPatch& p) {
  auto got = GetOrCreateConfig(ctx, db, tenant);
  if (!got.ok()) return got.error();
  auto u = db.TenantSignatureConfig().UpdateOneID((*got)->ID);
  if (p.scoring_enabled) u.SetScoringEnabled(*p.scoring_enabled);
  if (p.interval_minutes) u.SetIntervalMinutes(std::max<int64_t>(*p.interval_minutes, 5));
  if (p.min_score) u.SetMinScore(std::clamp(*p.min_score, 0.0, 1.0));
  if (p.lenses) {
    // Unknown lens names are dropped silently, while order and repeats stay as given. If none is
    // known, an empty list is stored. The search takes begin and end from separate calls, so
    // DefaultLenses must return a reference to one list.
    std::vector<std::string> kept;
    for (const auto& l : *p.lenses) {
      if (std::find(DefaultLenses().begin(), DefaultLenses().end(), l) != DefaultLenses().end()) kept.push_back(l);
    }
    u.SetLenses(nlohmann::json(kept));
  }
  if (p.max_clusters_per_run) u.SetMaxClustersPerRun(std::clamp<int64_t>(*p.max_clusters_per_run, 1, 1000));
  if (p.include_unattached) u.SetIncludeUnattached(*p.include_unattached);
  if (p.drift_enabled) u.SetDriftEnabled(*p.drift_enabled);
  if (p.drift_window_days) u.SetDriftWindowDays(std::max<int64_t>(*p.drift_window_days, 1));
  if (p.drift_threshold) u.SetDriftThreshold(std::clamp(*p.drift_threshold, 0.0, 1.0));
  return u.Save(ctx);
}

OJ ConfigView(const data::TenantSignatureConfig& c) {
  // Stays null when the column holds no array, which keeps "not set" apart from an empty list.
  OJ lenses = nullptr;
  if (c.Lenses.is_array()) {
    lenses = OJ::array();
    for (const auto& l : c.Lenses) {
      if (l.is_string()) lenses.push_back(l.get<std::string>());
    }
  }
  OJ out{{"scoring_enabled", c.ScoringEnabled},
         {"interval_minutes", c.IntervalMinutes},
         {"min_score", c.MinScore},
         {"lenses", lenses},
         {"max_clusters_per_run", c.MaxClustersPerRun},
         {"include_unattached", c.IncludeUnattached},
         {"drift_enabled", c.DriftEnabled},
         {"drift_window_days", c.DriftWindowDays},
         {"drift_threshold", c.DriftThreshold}};
  // The key is left out, not null, until a run has been recorded.
  if (c.LastRunAt) out["last_run_at"] = quoted::RFC3339(*c.LastRunAt);
  return out;
}

}  // namespace nq::signature
