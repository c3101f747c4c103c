/*
 * Keeps running totals in a record shared by the context and the caller of Attach; RecordQuery
 * finds it through the context key and adds to it.
 */
#include "core/reqstats.h"

namespace nq::reqstats {

void DBStats::Record(std::chrono::nanoseconds d, bool mutation) {
  int64_t ns = d.count();
  (mutation ? mutations_ : queries_).fetch_add(1, std::memory_order_relaxed);
  total_ns_.fetch_add(ns, std::memory_order_relaxed);
  int64_t cur = slowest_ns_.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once another task has stored a value at least
  // as large.
  while (cur < ns && !slowest_ns_.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
  }
}

DBStats* FromContext(const Context& ctx) {
  const auto* p = ctx.Value(kContextKey);
  return p ? p->get() : nullptr;
}

std::pair<Context, std::shared_ptr<DBStats>> Attach(const Context& parent) {
  auto stats = std::make_shared<DBStats>();
  return {parent.WithValue(kContextKey, stats), stats};
}

void RecordQuery(const Context& ctx, std::chrono::nanoseconds d, bool mutation) {
  Record(FromContext(ctx), d, mutation);
}

}  // namespace nq::reqstats
