/*
 * Carries one tenant's poll from its settings to the ingest log. Both public calls take the
 * tenant's lock, load a fresh settings snapshot, hand each feed to Run, store the poll time and
 * record the result. The lock comes before the load so that the last-poll times in the snapshot
 * already include those of a poll that held the lock before.
 */
#include "feeds/poller.h"

#include "core/kvlog.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/client.h"
#include "feeds/config.h"
#include "feeds/ingest_log.h"

namespace nq::feeds {

// Without options the four addresses stay empty.
Endpoints EndpointsOf(const Services& s) {
  Endpoints e;
  if (!s.options) return e;
  e.threatfox = s.options->threatfox_url;
  e.urlhaus = s.options->urlhaus_url;
  e.malwarebazaar = s.options->malwarebazaar_url;
  e.otx = s.options->otx_url;
  return e;
}

Poller::Poller(const Services& s) : s_(s) {}

Sink Poller::SinkOf() const { return Sink{s_.db, s_.graph_followups}; }

// A name other than the first four falls through to TAXII, so callers must pass a known one:
// PollAll takes its names from kFeedNames and PollOne refuses others first.
FeedResult Poller::Run(const Context& ctx, std::string_view feed, const FeedConfig& cfg, const Uuid& tenant) {
  if (feed == kThreatFox) return PollThreatFox(ctx, cfg.threatfox_key, tenant);
  if (feed == kURLhaus) return PollURLhaus(ctx, cfg.urlhaus_key, tenant);
  if (feed == kMalwareBazaar) return PollMalwareBazaar(ctx, cfg.malwarebazaar_key, tenant);
  if (feed == kOTX) return PollOTX(ctx, cfg.otx_key, LastPollFor(cfg, kOTX), tenant);
  return PollTAXII(ctx, cfg, LastPollFor(cfg, kTAXII), tenant);
}

std::vector<FeedResult> Poller::PollAll(const Context& ctx, const std::string& trigger, const Uuid& tenant) {
  // The lock is one of 64 stripes picked by the tenant's text, so two tenants may share one and
  // wait for each other.
  nq::MutexLock turn(turns_.For(tenant.String()));
  const data::Client& db = *s_.db;
  auto cfg = LoadConfig(ctx, db, tenant);
  if (!cfg.ok()) {
    kvlog::Error("feeds: failed to load tenant feed config", {{"tenant", tenant.String()}, {"error", cfg.error().Message()}});
    return {};
  }
  if (!cfg->feeds_enabled) return {};
  // The entries follow the order of kFeedNames, since the loop pairs them by index; a new feed
  // must be added at the same place in both.
  const bool on[] = {cfg->threatfox_enabled, cfg->urlhaus_enabled, cfg->malwarebazaar_enabled,
                     cfg->otx_enabled && !cfg->otx_key.empty(), cfg->taxii_enabled && !cfg->taxii_server_url.empty()};
  std::vector<FeedResult> results;
  for (size_t i = 0; i < kFeedNames.size(); ++i) {
    if (!on[i]) continue;
    results.push_back(Run(ctx, kFeedNames[i], *cfg, tenant));
    SaveLastPoll(ctx, db, kFeedNames[i], tenant);
  }
  for (const FeedResult& r : results) RecordIngestLog(ctx, db, trigger, tenant, r);
  if (!results.empty()) SweepIngestLogs(ctx, db, tenant);
  return results;
}

// Works from the feed's credential or address alone: neither the tenant's main switch nor the
// feed's own is asked. A poll that fails still returns a FeedResult with its errors inside; an
// Error means that no poll was run.
Result<FeedResult> Poller::PollOne(const Context& ctx, const std::string& feed, const Uuid& tenant) {
  nq::MutexLock turn(turns_.For(tenant.String()));
  const data::Client& db = *s_.db;
  auto cfg = LoadConfig(ctx, db, tenant);
  if (!cfg.ok()) return Wrap(cfg.error(), "loading config: ");
  auto refuse = [](std::string msg) -> Result<FeedResult> { return NewError(ErrorKind::kInvalidInput, std::move(msg)); };
  if (feed == kThreatFox) {
    if (cfg->threatfox_key.empty()) return refuse("ThreatFox Auth-Key not configured");
  } else if (feed == kURLhaus) {
    if (cfg->urlhaus_key.empty()) return refuse("URLhaus Auth-Key not configured");
  } else if (feed == kMalwareBazaar) {
    if (cfg->malwarebazaar_key.empty()) return refuse("MalwareBazaar Auth-Key not configured");
  } else if (feed == kOTX) {
    if (cfg->otx_key.empty()) return refuse("OTX API key not configured");
  } else if (feed == kTAXII) {
    if (cfg->taxii_server_url.empty()) return refuse("TAXII server URL not configured");
  } else {
    return refuse("unknown feed: " + feed);
  }
  FeedResult r = Run(ctx, feed, *cfg, tenant);
  SaveLastPoll(ctx, db, feed, tenant);
  RecordIngestLog(ctx, db, "manual", tenant, r);
  return r;
}

}  // namespace nq::feeds
