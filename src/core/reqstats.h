// Per-request counters of database work. Each request gets one DBStats,
// stored among its context values under "__nq_reqstats"; the data layer's query
// and mutation timing adds to it through RecordQuery. Work done under another
// context (background tasks, detached writes) finds no record and is not counted.
#pragma once

#include "core/context.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace nq::reqstats {

class DBStats {
 public:
  // Counts one query or mutation of duration `d`. Safe from several tasks at once.
  void Record(std::chrono::nanoseconds d, bool mutation);

  int64_t Queries() const { return queries_.load(std::memory_order_relaxed); }
  int64_t Mutations() const { return mutations_.load(std::memory_order_relaxed); }
  int64_t Ops() const { return Queries() + Mutations(); }
  std::chrono::nanoseconds Total() const {
    return std::chrono::nanoseconds(total_ns_.load(std::memory_order_relaxed));
  }
  std::chrono::nanoseconds Slowest() const {
    return std::chrono::nanoseconds(slowest_ns_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<int64_t> queries_{0};
  std::atomic<int64_t> mutations_{0};
  std::atomic<int64_t> total_ns_{0};
  std::atomic<int64_t> slowest_ns_{0};
};

// The name under which the record is stored among the request's values.
inline constexpr const char* kLocalName = "__nq_reqstats";
// The context key of the record.
inline const ContextKey<std::shared_ptr<DBStats>> kContextKey{kLocalName};

// The record of the context, or null (also for a context without one).
DBStats* FromContext(const Context& ctx);

// A child context carrying a new, empty record; the record is returned too.
std::pair<Context, std::shared_ptr<DBStats>> Attach(const Context& parent);

// Null-safe accessors: 0 on an absent record.
inline void Record(DBStats* s, std::chrono::nanoseconds d, bool mutation) {
  if (s) s->Record(d, mutation);
}

// The hook for the data layer: counts one query (or mutation) of duration `d`
// in the statistics of the request whose context this is; nothing otherwise.
void RecordQuery(const Context& ctx, std::chrono::nanoseconds d, bool mutation = false);

}  // namespace nq::reqstats
