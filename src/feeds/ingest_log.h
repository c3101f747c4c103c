// The feed ingest log: one row per poll of a feed, swept after 90 days.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/gen/feed_ingest_log.h"
#include "feeds/result.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class Client;
}

namespace nq::feeds {

inline constexpr int64_t kLogRetentionDays = 90;

// "error" with a message, "partial" with item errors, else "success".
std::string LogStatus(const FeedResult& r);
// The result's duration text in whole milliseconds (toward zero); 0 when it
// does not read.
int64_t DurationMs(const std::string& duration_text);

// Failures are logged, never returned.
void RecordIngestLog(const Context& ctx, const data::Client& db, const std::string& trigger, const Uuid& tenant,
                     const FeedResult& r);
void SweepIngestLogs(const Context& ctx, const data::Client& db, const Uuid& tenant);

// Newest first; empty filters match all; limit 0 or less is 200, above 500 is 500.
Result<std::vector<std::shared_ptr<data::FeedIngestLog>>> ListLogs(const Context& ctx, const data::Client& db,
                                                                   const std::string& feed, const std::string& status,
                                                                   int64_t limit, const Uuid& tenant);
nlohmann::ordered_json LogEntryView(const data::FeedIngestLog& row);

}  // namespace nq::feeds
