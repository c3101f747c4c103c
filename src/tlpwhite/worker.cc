#include "tlpwhite/worker.h"

#include "core/durationtext.h"
#include "core/linelog.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "federation/instance.h"
#include "tlpwhite/syncer.h"

#include <chrono>

namespace nq::tlpwhite {
namespace {

constexpr auto kPassDeadline = std::chrono::seconds(120);

}  // namespace

std::shared_ptr<scheduler::Scheduler::Handle> StartTLPWhiteSyncer(const Services& s, Syncer& syncer) {
  if (!s.scheduler || !s.db || !s.identity || !s.options) return nullptr;
  const int64_t minutes = s.options->tlp_white_sync_interval;
  const Uuid tenant = s.identity->PrimaryTenantID();
  if (s.identity->broker_url.empty() || minutes <= 0 || tenant.IsNil()) return nullptr;
  const auto interval = std::chrono::minutes(minutes);
  linelog::Info("[-] tlp-white syncer: starting (interval {}, tenant {})", DurationText(interval), tenant.String());
  scheduler::Worker w;
  w.name = "tlp-white syncer";
  w.period = interval;
  w.first = scheduler::Duration::zero();
  w.deadline = kPassDeadline;
  return s.scheduler->Add(w, [&s, &syncer](const Context& ctx) { RunTLPWhiteSync(ctx, s, syncer); });
}

void RunTLPWhiteSync(const Context& ctx, const Services& s, Syncer& syncer) {
  const Uuid tenant = s.identity->PrimaryTenantID();
  auto t = s.db->Tenant().Get(ctx, tenant);
  if (!t.ok()) {
    linelog::Warn("[-] tlp-white sync: tenant lookup failed: {}", t.error().Message());
    return;
  }
  if (!(*t)->TLPWhiteFeedEnabled) return;
  auto r = syncer.RunOnce(ctx, s.identity->broker_url, tenant);
  if (!r.ok()) {
    linelog::Warn("[-] tlp-white sync failed: {}", r.error().Message());
    return;
  }
  linelog::Info("[-] tlp-white sync: ingested={} last_tx={}", r->ingested, r->last_tx);
}

}  // namespace nq::tlpwhite
