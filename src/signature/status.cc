// How a tenant's background scoring stands.
#include "core/quoted_text.h"
#include "data/gen/automation_run.h"
#include "data/gen/notification.h"
#include "data/gen/tenant.h"
#include "signature/service.h"

namespace nq::signature {
namespace {

namespace ar = data::automationrun;
namespace nt = data::notification;

}  // namespace

// Keys come out in the order they are added. last_run_at is left out, not written as null, while
// no run is on record.
nlohmann::ordered_json ScoringStatus::ToJson() const {
  nlohmann::ordered_json out{
      {"enabled", enabled}, {"queued", queued}, {"scored_total", scored_total}, {"alerts_total", alerts_total}};
  if (last_run_at) out["last_run_at"] = quoted::RFC3339(*last_run_at);
  out["running"] = running;
  return out;
}

// The figures come from separate queries made one after another, so they are not one snapshot: a
// run that ends in between can show in one figure and not in another. The first query that fails
// ends the call with its error, and no partly filled status is returned.
Result<ScoringStatus> GetScoringStatus(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto cfg = GetOrCreateConfig(ctx, db, tenant);
  if (!cfg.ok()) return cfg.error();
  ScoringStatus out;
  out.enabled = (*cfg)->ScoringEnabled;
  out.last_run_at = (*cfg)->LastRunAt;
  // Without a recorded run, a default Time is the starting point for the search.
  auto changed = ChangedClusterIDs(ctx, db, out.last_run_at.value_or(Time()), 0, tenant);
  if (!changed.ok()) return changed.error();
  out.queued = static_cast<int64_t>(changed->size());
  // Builds a new query at each call, so the succeeded filter below does not carry over into the
  // running check.
  auto runs = [&] {
    return db.AutomationRun().Query().Where(
        {ar::Org.HasWith({data::tenant::ID(tenant)}), ar::Action.EQ("signature_score")});
  };
  // The total adds up the runs: succeeded runs with 3 and 5 nodes give 8, and no runs leave 0.
  auto totals = runs().Where(ar::RunStatusField.EQ(ar::RunStatusSucceeded)).Select({ar::FieldTotalNodes}).Ints(ctx);
  if (!totals.ok()) return Wrap(totals.error(), "summing scored clusters: ");
  for (int64_t t : *totals) out.scored_total += t;
  auto alerts = db.Notification()
                    .Query()
                    .Where({nt::Kind.EQ("signature_match"), nt::TenantRef.EQ(tenant.String())})
                    .Count(ctx);
  if (!alerts.ok()) return Wrap(alerts.error(), "counting match alerts: ");
  out.alerts_total = *alerts;
  auto running = runs().Where(ar::RunStatusField.EQ(ar::RunStatusRunning)).Exist(ctx);
  if (!running.ok()) return Wrap(running.error(), "checking in-flight run: ");
  out.running = *running;
  return out;
}

}  // namespace nq::signature
