/*
 * Start runs one checkpoint as a probe and, unless it shows there is no log, gives the scheduler a
 * worker that calls Pass. Pass turns each outcome into counters, which WriteMetrics prints beside
 * the log's current size. The two may run on different threads: db_ is written before started_ is
 * set, so a WriteMetrics that sees true can use db_.
 */
#include "data/driver/log_checkpoint.h"

#include "core/logger.h"
#include "core/metrics.h"

namespace nq::data::driver {

void LogCheckpointer::Start(scheduler::Scheduler& s, std::shared_ptr<Driver> db) {
  if (!db || db->dialect() != Dialect::SQLite) return;
  // Only Pass touches the counters, so whatever this first checkpoint truncates or drains is not
  // counted.
  auto first = db->CheckpointLog(Context::Background(), bound_);
  // An error is not taken as "no log": the task is still added and its passes try again.
  if (first.ok() && !first->has_value()) return;  // no log
  db_ = std::move(db);
  started_.store(true);
  scheduler::Worker w;
  w.name = "sqlite log checkpoint";
  w.period = kPeriod;
  // The worker holds a bare this, so the checkpointer must outlive the scheduler's use of it.
  s.Add(w, [this](const Context& ctx) { Pass(ctx); });
}

void LogCheckpointer::Pass(const Context& ctx) {
  auto done = db_->CheckpointLog(ctx, bound_);
  if (!done.ok()) {
    // A pass cut short by its context leaves failing_ as it was and logs nothing.
    if (ctx.Err()) return;  // stopping
    if (!failing_.exchange(true)) {
      logger::L().Warn("sqlite log checkpoint failed", {logger::Err(done.error())});
    }
    return;
  }
  failing_.store(false);
  if (!done->has_value()) return;
  // The outcomes are tested independently, so one checkpoint can raise several counters.
  if ((*done)->truncated) truncations_.fetch_add(1, std::memory_order_relaxed);
  if ((*done)->deferred) deferred_.fetch_add(1, std::memory_order_relaxed);
  if ((*done)->drain == LogDrain::kDone) drains_.fetch_add(1, std::memory_order_relaxed);
  if ((*done)->drain == LogDrain::kGivenUp) drains_given_up_.fetch_add(1, std::memory_order_relaxed);
}

void LogCheckpointer::WriteMetrics(std::string& out) const {
  if (!started_.load()) return;
  const std::optional<int64_t> bytes = db_->LogBytes();
  // Without a size the counters are left out too.
  if (!bytes) return;
  metrics::WriteFamily(out, "nq_sqlite_wal_bytes", "gauge", "Size of the SQLite write-ahead log file in bytes.",
                       static_cast<double>(*bytes));
  metrics::WriteFamily(out, "nq_sqlite_wal_drains_given_up_total", "counter",
                       "Drains of the reads before emptying the write-ahead log that gave up: a read outlasted "
                       "the wait, or the log was still held.",
                       static_cast<double>(drains_given_up_.load(std::memory_order_relaxed)));
  metrics::WriteFamily(out, "nq_sqlite_wal_drains_total", "counter",
                       "Drains of the reads after which the write-ahead log was emptied.",
                       static_cast<double>(drains_.load(std::memory_order_relaxed)));
  metrics::WriteFamily(out, "nq_sqlite_wal_truncations_deferred_total", "counter",
                       "Checkpoints that found the write-ahead log past its bound and could not empty it yet.",
                       static_cast<double>(deferred_.load(std::memory_order_relaxed)));
  metrics::WriteFamily(out, "nq_sqlite_wal_truncations_total", "counter",
                       "Checkpoints that emptied the write-ahead log.",
                       static_cast<double>(truncations_.load(std::memory_order_relaxed)));
}

}  // namespace nq::data::driver
