/*
 * Polls the tenants on the server's schedule. StartFeedPoller registers a job that calls
 * RunFeedPass, which picks the tenants that are due, has the Poller poll them one after another
 * and publishes an event for each that gained something. No state is kept between passes: what is
 * due is worked out from each tenant's settings row.
 */
#include "feeds/worker.h"

#include "core/events.h"
#include "core/linelog.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/client.h"
#include "feeds/config.h"
#include "feeds/poller.h"

#include <charconv>
#include <chrono>

namespace nq::feeds {
namespace {

// Also the grain of the tenants' intervals, since a due tenant is noticed only at the next pass.
constexpr auto kTick = std::chrono::seconds(60);
constexpr auto kPassDeadline = std::chrono::seconds(300);

// The test-only tick (NQDB_E2E_FEED_TICK_MS, read under --test only).
std::optional<std::chrono::milliseconds> TestTick(const Services& s) {
  if (!s.options) return std::nullopt;
  const std::string& v = s.options->test_hooks.feed_tick_ms;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "0" and an empty
  // text leave the normal tick.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::shared_ptr<scheduler::Scheduler::Handle> StartFeedPoller(const Services& s, Poller& poller) {
  // Callers must expect null when there is no scheduler or database.
  if (!s.scheduler || !s.db) return nullptr;
  linelog::Info("[-] feed poller: starting (per-tenant)");
  scheduler::Worker w;
  w.name = "feed poller";
  w.period = kTick;
  if (auto t = TestTick(s)) w.period = *t;
  w.deadline = kPassDeadline;
  // The job keeps references, so `s` and `poller` must outlive it.
  return s.scheduler->Add(w, [&s, &poller](const Context& ctx) { RunFeedPass(ctx, s, poller); });
}

void RunFeedPass(const Context& ctx, const Services& s, Poller& poller) {
  const data::Client& db = *s.db;
  auto tenants = EnabledTenants(ctx, db);
  if (!tenants.ok()) {
    linelog::Warn("[!] feed poller: enumerate tenants failed: {}", tenants.error().Message());
    return;
  }
  for (const Uuid& tenant : *tenants) {
    auto row = Find(ctx, db, tenant);
    // One tenant's unreadable or absent row does not stop the others.
    if (!row.ok() || !*row) continue;
    const int64_t interval = (*row)->FeedPollIntervalMin;
    // Zero or less turns scheduled polls off for the tenant; PollOne does not look at the
    // interval.
    if (interval <= 0) continue;
    const Time latest = LatestPoll((*row)->FeedLastPollAt);
    // The difference is in nanoseconds: 15 minutes is 15 * 60 * 1000000000. A tenant without an
    // earlier poll is due at once.
    if (!latest.IsZero() && Time::Now().Sub(latest) < interval * 60 * 1000000000LL) continue;
    linelog::Info("[-] feed poller: tenant {} running (interval {}m)", tenant.String(), interval);
    std::vector<FeedResult> results = poller.PollAll(ctx, "scheduled", tenant);
    int64_t total = 0;
    nlohmann::json feeds = nlohmann::json::array();
    for (const FeedResult& r : results) {
      linelog::Info("[-] feed poller: tenant={} feed={} ingested={} skipped={} errors={} ({})", tenant.String(), r.feed,
                    r.ingested, r.skipped, r.errors, r.duration);
      total += r.ingested;
      // Lists only feeds that brought something in: counts of 3, 0 and 2 publish a total of 5 with
      // two names.
      if (r.ingested > 0) feeds.push_back(r.feed);
    }
    if (total > 0) events::Publish(s.hub, "nodes_ingested", {{"total_ingested", total}, {"feeds", feeds}}, tenant);
  }
}

}  // namespace nq::feeds
