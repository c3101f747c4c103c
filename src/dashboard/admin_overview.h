// The platform administrator's overview: figures over every tenant (users,
// bounties, submissions, NQX revenue and fee, TLP:WHITE graph growth), the
// organisations by balance, the newest audit entries and four daily series
// over the last 90 days. Ten tasks run side by side in a TaskGroup (the series
// task runs four of its own); nothing is cached.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace nq::data {
class Client;
}

namespace nq::dashboard {

// The instants the overview works from, derived from one clock reading.
struct Cutoffs {
  Time now;
  Time active_since;  // 30 calendar days back in the local zone
  Time month_start;   // 00:00 UTC on day 1 of the local clock's month
  Time day;           // now - 24 h
  Time series_start;  // 90 calendar days back in the local zone
};
Cutoffs CutoffsAt(const Time& now);

// `now` moved back `days` calendar days in the process's local zone, at the
// same local clock time.
Time LocalDaysBack(const Time& now, int days);

struct SeriesData {
  struct Point {
    std::string date;
    int64_t value = 0;
  };
  std::vector<Point> user_signups, bounties_created, submissions, revenue;
  nlohmann::ordered_json ToJSON() const;
};
// The four series from the UTC date of `start` through that of `end`.
Result<SeriesData> BuildTimeSeries(const Context& ctx, const data::Client& db, const Time& start, const Time& end);

// The consecutive UTC day keys from the day of `start` through the day of `end`.
std::vector<std::string> UtcDaysBetween(const Time& start, const Time& end);

// The whole overview as its JSON answer; a failing task fails it with that
// task's text.
Result<nlohmann::ordered_json> AdminOverview(const Context& ctx, const data::Client& db, const Cutoffs& at);

}  // namespace nq::dashboard
