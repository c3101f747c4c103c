/*
 * Reports each timed database operation twice: to the request statistics, whatever its duration,
 * and then to the log at a level chosen by one process-wide threshold. The threshold is an atomic
 * nanosecond count that starts at the default, so recording works before any value is set and
 * takes no lock to read it.
 */
#include "core/querytiming.h"

#include "core/logger.h"
#include "core/reqstats.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace nq::querytiming {
namespace {

constexpr std::chrono::nanoseconds kDefault = std::chrono::milliseconds(500);
std::atomic<int64_t> g_threshold_ns{kDefault.count()};

}  // namespace

std::chrono::nanoseconds ThresholdFrom(const char* value) {
  if (!value || !*value) return kDefault;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old value must be cleared first. "250" gives 250 ms;
  // "250ms" stops at the "m" and falls back to the default, as do "0" and out-of-range numbers.
  errno = 0;
  long long ms = std::strtoll(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0) return kDefault;
  return std::chrono::milliseconds(ms);
}

// Relaxed order is enough, since no other data is published through the threshold.
std::chrono::nanoseconds Threshold() { return std::chrono::nanoseconds(g_threshold_ns.load(std::memory_order_relaxed)); }
void SetThreshold(std::chrono::nanoseconds t) { g_threshold_ns.store(t.count()); }

void RecordQuery(const Context& ctx, std::string_view entity, std::chrono::nanoseconds d) {
  reqstats::RecordQuery(ctx, d, false);
  // The bound is inclusive: at 500 ms, a query of exactly 500 ms warns. A slow query gets no debug
  // entry as well.
  if (d >= Threshold()) {
    logger::L().Warn("slow db query", {logger::String("entity", std::string(entity)), logger::Duration("duration", d),
                                       logger::Bool("slow_query", true)});
  } else if (logger::Enabled(logger::Level::kDebug)) {
    logger::L().Debug("db query", {logger::String("entity", std::string(entity)), logger::Duration("duration", d)});
  }
}

void RecordMutation(const Context& ctx, std::string_view entity, std::string_view op, std::chrono::nanoseconds d) {
  reqstats::RecordQuery(ctx, d, true);
  if (d >= Threshold()) {
    logger::L().Warn("slow db mutation", {logger::String("entity", std::string(entity)),
                                          logger::String("op", std::string(op)), logger::Duration("duration", d),
                                          logger::Bool("slow_mutation", true)});
  } else if (logger::Enabled(logger::Level::kDebug)) {
    logger::L().Debug("db mutation", {logger::String("entity", std::string(entity)),
                                      logger::String("op", std::string(op)), logger::Duration("duration", d)});
  }
}

}  // namespace nq::querytiming
