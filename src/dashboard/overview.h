// The tenant dashboard: one record that sums up a tenant's graph, bounties,
// the submissions its bounties received, insights and detections, with the
// newest nodes and insights and two seven-day series. Compute builds it from
// 15 or 18 queries run side by side (a TaskGroup); the indicator breakdown and
// a user's own detection counts are read per request.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace nq::data {
class Client;
}

namespace nq::dashboard {

struct GraphMetrics {
  int64_t total_nodes = 0, total_edges = 0, nodes_last_24h = 0, edges_last_24h = 0, nodes_last_7d = 0,
          clusters = 0, hbi = 0, nbi = 0;
};
struct BountyMetrics {
  int64_t total = 0, open = 0, closed = 0;
  double total_value_usd = 0;
  int64_t high_priority = 0;
};
struct SubmissionMetrics {
  int64_t total = 0, pending = 0, approved = 0, rejected = 0;
  double approval_rate = 0;
};
struct InsightMetrics {
  int64_t total = 0, last_24h = 0, last_7d = 0, from_consortium = 0, from_consortium_last_7d = 0;
};
struct DetectionMetrics {
  int64_t org = 0, org_last_7d = 0, mine = 0, mine_last_7d = 0;
};
struct RecentNode {
  Uuid id;
  std::string type_name, label;
  Time created_at;
};
struct RecentInsight {
  Uuid id;
  std::string title;
  Time created_at;
};
struct SeriesPoint {
  std::string date;  // YYYY-MM-DD, UTC
  int64_t count = 0;
};

struct Overview {
  GraphMetrics graph;
  BountyMetrics bounties;
  SubmissionMetrics submissions;
  InsightMetrics insights;
  DetectionMetrics detections;
  std::vector<RecentNode> recent_nodes;
  std::vector<RecentInsight> recent_insights;
  std::vector<SeriesPoint> consortium_insights, detection_hits;  // seven points each, oldest first

  nlohmann::ordered_json ToJSON() const;
};

// The overview of `tenant`, whose active consortia are `consortia` (may be
// empty). Any failing query fails the whole with that query's text.
Result<Overview> Compute(const Context& ctx, const data::Client& db, const Uuid& tenant,
                         const std::vector<Uuid>& consortia);

// The display text of a node from its properties and type name.
std::string ResolveNodeLabel(const nlohmann::json& properties, const std::string& type_name);

struct IndicatorBreakdownResult {
  int64_t total_nodes = 0, nbi = 0, hbi = 0, nodes_last_7d = 0;
  nlohmann::ordered_json ToJSON() const;
};
// The tenant's nodes (nil `consortium`) or those of the consortium, of every
// member tenant.
Result<IndicatorBreakdownResult> IndicatorBreakdown(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                    const Uuid& consortium);

struct MineCounts {
  int64_t all = 0, last_7d = 0;
};
// The detection nodes `user` created, in any tenant.
Result<MineCounts> MineDetectionCounts(const Context& ctx, const data::Client& db, const Uuid& user);

// The seven UTC day keys ending with the day of `now`, oldest first.
std::vector<std::string> LastSevenDays(const Time& now);

}  // namespace nq::dashboard
