/*
 * Deletes old audit rows through PruneOnce, which ScheduleRetention wraps in a periodic task that
 * logs the outcome.
 */
#include "audit/retention.h"

#include "core/durationtext.h"
#include "core/linelog.h"
#include "data/gen/audit_log.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace nq::audit {

Result<int64_t> PruneOnce(const Context& ctx, const data::Client& db, int64_t days, Time now) {
  if (days <= 0) return int64_t{0};
  // Beyond this the cutoff would leave the range of times; no row is that old.
  days = std::min<int64_t>(days, 100000);
  // The product is in nanoseconds and must fit 64 bits: the capped 100000 days give 8.64e18, below
  // the limit of about 9.22e18.
  const Time cutoff = now.UTC().Add(-days * 24 * 3600 * int64_t{1000000000});
  return db.AuditLog().Delete().Where(data::auditlog::CreatedAt.LT(cutoff)).Exec(ctx);
}

std::shared_ptr<scheduler::Scheduler::Handle> ScheduleRetention(scheduler::Scheduler& s, data::Client db,
                                                                int64_t interval_minutes, int64_t days) {
  // Only the interval decides whether a task is added; with days at 0 or less it still runs, and
  // each pass deletes nothing.
  if (interval_minutes <= 0) return nullptr;
  const std::chrono::minutes interval(interval_minutes);
  linelog::Info("[-] audit-retention: starting (interval {})", DurationText(interval));
  scheduler::Retention r;
  r.worker.name = "audit retention";
  r.worker.period = interval;
  // The task owns its client, and the clock is read on each pass so that the cutoff moves forward.
  r.prune = [db = std::move(db), days](const Context& ctx) { return PruneOnce(ctx, db, days, Time::Now()); };
  r.failed = [](const Error& e) { linelog::Info("[!] audit-retention: prune failed: {}", e.Message()); };
  r.pruned = [](int64_t n) { linelog::Info("[-] audit-retention: pruned {} audit_log rows", n); };
  return scheduler::AddRetention(s, std::move(r));
}

}  // namespace nq::audit
