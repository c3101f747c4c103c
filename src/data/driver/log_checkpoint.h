// The checkpoint task of a SQLite file in WAL mode. With readers always
// present, SQLite's own checkpoints after commits never find a moment to
// start the log over, and the log grows for as long as the load lasts. This
// task copies the log into the database every kPeriod on a connection of its
// own (commits then copy nothing) and empties it once it passes its bound
// (Driver::CheckpointLog), and shows the log's size on /metrics.
#pragma once

#include "core/scheduler.h"
#include "data/driver/driver.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace nq::data::driver {

class LogCheckpointer {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(250);
  // The log is emptied once it is larger than this.
  static constexpr int64_t kBoundBytes = int64_t{128} << 20;

  explicit LogCheckpointer(int64_t bound = kBoundBytes) : bound_(bound) {}

  // Adds the task over `db` to `s`; nothing for a database without a log
  // (PostgreSQL, SQLite in memory).
  void Start(scheduler::Scheduler& s, std::shared_ptr<Driver> db);
  // One pass: a failure is logged once until a pass succeeds again.
  void Pass(const Context& ctx);

  // nq_sqlite_wal_bytes, nq_sqlite_wal_truncations_total,
  // nq_sqlite_wal_truncations_deferred_total, nq_sqlite_wal_drains_total and
  // nq_sqlite_wal_drains_given_up_total; nothing before Start or without a
  // log.
  void WriteMetrics(std::string& out) const;

  uint64_t Truncations() const { return truncations_.load(std::memory_order_relaxed); }
  uint64_t Drains() const { return drains_.load(std::memory_order_relaxed); }

 private:
  const int64_t bound_;
  std::shared_ptr<Driver> db_;  // set by Start, before the first pass
  std::atomic<bool> started_{false};
  std::atomic<bool> failing_{false};
  std::atomic<uint64_t> truncations_{0};
  std::atomic<uint64_t> deferred_{0};
  std::atomic<uint64_t> drains_{0};
  std::atomic<uint64_t> drains_given_up_{0};
};

}  // namespace nq::data::driver
