/*
 * Builds one poll task that looks up the primary tenant, checks its feed switch and hands over to
 * Syncer::RunOnce. StartTLPWhiteSyncer gives that task a name, a period and a deadline and adds it
 * to the scheduler; RunTLPWhiteSync runs the same task with the caller's context. The task holds
 * references to the services and the syncer, so both must outlive the worker.
 */
#include "tlpwhite/worker.h"

#include "core/cursor_poller.h"
#include "core/durationtext.h"
#include "core/linelog.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "federation/instance.h"
#include "tlpwhite/syncer.h"

#include <chrono>
#include <optional>

namespace nq::tlpwhite {
namespace {

constexpr auto kPassDeadline = std::chrono::seconds(120);

// None: the feed is switched off, or the tenant could not be read.
using Report = std::optional<PassResult>;

poller::PollTask<Report> SyncTask(const Services& s, Syncer& syncer) {
  poller::PollTask<Report> task;
  task.pass = [&s, &syncer](const Context& ctx) -> Result<Report> {
    // Tenant and switch are looked up again in each pass, so a changed feed setting takes effect
    // at the next pass without a new worker.
    const Uuid tenant = s.identity->PrimaryTenantID();
    auto t = s.db->Tenant().Get(ctx, tenant);
    // A failed lookup is logged here and ends as an empty report, like a switched-off feed, so
    // `done` prints no counts for it.
    if (!t.ok()) {
      linelog::Warn("[-] tlp-white sync: tenant lookup failed: {}", t.error().Message());
      return Report();
    }
    if (!(*t)->TLPWhiteFeedEnabled) return Report();
    auto r = syncer.RunOnce(ctx, s.identity->broker_url, tenant);
    if (!r.ok()) return r.error();
    return Report(*r);
  };
  task.failed = [](const Error& e) { linelog::Warn("[-] tlp-white sync failed: {}", e.Message()); };
  task.done = [](const Report& r) {
    if (r) linelog::Info("[-] tlp-white sync: ingested={} last_tx={}", r->ingested, r->last_tx);
  };
  return task;
}

}  // namespace

std::shared_ptr<scheduler::Scheduler::Handle> StartTLPWhiteSyncer(const Services& s, Syncer& syncer) {
  if (!s.scheduler || !s.db || !s.identity || !s.options) return nullptr;
  const int64_t minutes = s.options->tlp_white_sync_interval;
  const Uuid tenant = s.identity->PrimaryTenantID();
  if (s.identity->broker_url.empty() || minutes <= 0 || tenant.IsNil()) return nullptr;
  const auto interval = std::chrono::minutes(minutes);
  linelog::Info("[-] tlp-white syncer: starting (interval {}, tenant {})", DurationText(interval), tenant.String());
  auto task = SyncTask(s, syncer);
  task.worker.name = "tlp-white syncer";
  task.worker.period = interval;
  task.worker.first = scheduler::Duration::zero();
  task.worker.deadline = kPassDeadline;
  return poller::AddPollTask(*s.scheduler, std::move(task));
}

void RunTLPWhiteSync(const Context& ctx, const Services& s, Syncer& syncer) {
  poller::RunTask(ctx, SyncTask(s, syncer));
}

}  // namespace nq::tlpwhite
