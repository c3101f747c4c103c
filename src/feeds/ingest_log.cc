/*
 * Keeps a history of feed polls: RecordIngestLog turns a FeedResult into a row, SweepIngestLogs
 * deletes a tenant's old rows, and ListLogs with LogEntryView serves them back. Writing and
 * sweeping report their failures to the log alone, so a poll does not fail over its bookkeeping.
 * Listing returns its error to the caller.
 */
#include "feeds/ingest_log.h"

#include "core/durationtext.h"
#include "core/kvlog.h"
#include "data/client.h"
#include "data/gen/tenant.h"

namespace nq::feeds {
namespace {

namespace fil = data::feedingestlog;

fil::Pred LogsOf(const Uuid& tenant) { return fil::Org.HasWith({data::tenant::ID(tenant)}); }

}  // namespace

std::string LogStatus(const FeedResult& r) {
  // The message is tested first because a poll that failed as a whole also counts an error.
  // PollOTX sets errors to 1 and a message when the key is refused, and that has to read "error",
  // not "partial".
  if (!r.error_message.empty()) return "error";
  if (r.errors > 0) return "partial";
  return "success";
}

int64_t DurationMs(const std::string& text) {
  auto ns = ParseDurationText(text);
  // The parsed value is in nanoseconds, and integer division cuts the rest: 1999999 gives 1.
  return ns ? *ns / 1000000 : 0;
}

void RecordIngestLog(const Context& ctx, const data::Client& db, const std::string& trigger, const Uuid& tenant,
                     const FeedResult& r) {
  auto b = db.FeedIngestLog()
               .Create()
               .SetFeed(r.feed)
               .SetStatus(fil::Status(LogStatus(r)))
               .SetIngested(r.ingested)
               .SetSkipped(r.skipped)
               .SetErrors(r.errors)
               .SetDurationMs(DurationMs(r.duration))
               .SetTrigger(trigger)
               .SetOrgID(tenant);
  // Left unset on polls without a message, and LogEntryView then leaves the key out.
  if (!r.error_message.empty()) b.SetErrorMessage(r.error_message);
  if (Error e = b.Exec(ctx)) {
    kvlog::Error("feeds: failed to record ingest log",
                 {{"tenant", tenant.String()}, {"feed", r.feed}, {"error", e.Message()}});
  }
}

void SweepIngestLogs(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  // The retention in nanoseconds, 90 * 86400 * 10^9 = 7.776 * 10^15, needs 64 bits; the int64_t
  // constant keeps the whole product that wide. The comparison below is strict, so a row made
  // exactly at the cutoff stays.
  const Time cutoff = Time::Now().Add(-kLogRetentionDays * 24 * 3600 * 1000000000LL);
  auto gone = db.FeedIngestLog().Delete().Where({LogsOf(tenant), fil::CreatedAt.LT(cutoff)}).Exec(ctx);
  if (!gone.ok()) {
    kvlog::Error("feeds: ingest log sweep failed", {{"tenant", tenant.String()}, {"error", gone.error().Message()}});
    return;
  }
  if (*gone > 0) kvlog::Info("feeds: ingest log sweep", {{"tenant", tenant.String()}, {"deleted", std::to_string(*gone)}});
}

Result<std::vector<std::shared_ptr<data::FeedIngestLog>>> ListLogs(const Context& ctx, const data::Client& db,
                                                                   const std::string& feed, const std::string& status,
                                                                   int64_t limit, const Uuid& tenant) {
  if (limit <= 0) limit = 200;
  if (limit > 500) limit = 500;
  auto q = db.FeedIngestLog().Query().Where(LogsOf(tenant));
  if (!feed.empty()) q.Where(fil::Feed.EQ(feed));
  if (!status.empty()) q.Where(fil::StatusField.EQ(fil::Status(status)));
  // The ID breaks ties between rows with the same creation time, so repeated listings keep one
  // order and the limit cuts at the same place.
  return q.Order(fil::CreatedAt.Desc()).Order(fil::ID.Desc()).Limit(limit).All(ctx);
}

nlohmann::ordered_json LogEntryView(const data::FeedIngestLog& row) {
  nlohmann::ordered_json j{{"id", row.ID.String()},       {"feed", row.Feed},
                           {"status", row.Status.String()},        {"ingested", row.Ingested},
                           {"skipped", row.Skipped},      {"errors", row.Errors}};
  // The object keeps insertion order, so a message appears between "errors" and "duration_ms".
  if (!row.ErrorMessage.empty()) j["error_message"] = row.ErrorMessage;
  j["duration_ms"] = row.DurationMs;
  j["trigger"] = row.Trigger;
  j["created_at"] = row.CreatedAt.UTC().RFC3339();
  return j;
}

}  // namespace nq::feeds
