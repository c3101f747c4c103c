// Retention of audit rows: a scheduler task deletes, once per interval, the
// AuditLog rows older than the retention period. Only the database rows go;
// the audit ledger is append-only and keeps its entries.
#pragma once

#include "core/error.h"
#include "core/scheduler.h"
#include "core/time.h"
#include "data/client.h"

#include <cstdint>
#include <memory>

namespace nq::audit {

inline constexpr int64_t kDefaultRetentionDays = 365;

// One pass: deletes, in one statement, the rows whose created_at is strictly
// before `now` minus `days` days; the number deleted. Days of 0 or less keep
// every row and touch nothing.
Result<int64_t> PruneOnce(const Context& ctx, const data::Client& db, int64_t days, Time now);

// Adds the retention task to `s`: a pass every `interval_minutes`, the first
// one interval after start, each logged on the start-up line logger. An
// interval of 0 or less adds nothing, writes nothing and gives null.
std::shared_ptr<scheduler::Scheduler::Handle> ScheduleRetention(scheduler::Scheduler& s, data::Client db,
                                                                int64_t interval_minutes, int64_t days);

}  // namespace nq::audit
