// Serve steps of background work: the security-event recorder, which starts as
// soon as the database is open, the workers on the services' scheduler, and
// the rate limits kept in the platform configuration record.
// StopBackgroundWorkers runs at shutdown after the HTTP server has drained, so
// events and audited changes of the last requests are stored.
#include "cmd/serve_steps.h"

#include "accounts/security_events/securityevent.h"
#include "audit/retention.h"
#include "audit/writer.h"
#include "automation/runs.h"
#include "catalog/syncer.h"
#include "consortium/reconciler.h"
#include "consortium/peer_outbox.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "federation/inbox_poller.h"
#include "data/client.h"
#include "graph/followups.h"
#include "graph/read_generation.h"
#include "tlpwhite/worker.h"
#include "data/gen/platform_config.h"
#include "feedback/inbox.h"

namespace nq::cmd {

void StartSecurityEventRecorder(const Services& s) {
  if (s.security_events && s.db) s.security_events->Start(*s.db);
}

void ConfigureRateLimitsFromPlatformConfig(const Services& s) {
  if (!s.platform_config || !s.limits) return;
  auto cfg = s.platform_config(Context::Background());
  if (!cfg.ok()) {
    linelog::Warn("[!] rate-limit config: {} -- limiters retain in-memory defaults", cfg.error().Message());
    return;
  }
  s.limits->configure(static_cast<int>((*cfg)->RateLimitLoginPerMin), static_cast<int>((*cfg)->RateLimitQueryPerMin));
}

void StartBackgroundWorkers(const Services& s) {
  // After the ledger step: the audit writers read the audit ledger it settled.
  if (s.audit_writer) s.audit_writer->Start();
  if (!s.scheduler) return;
  if (s.limits && s.limits->sweep) {
    scheduler::Worker sweep;
    sweep.name = "rate-limit sweep";
    sweep.period = std::chrono::minutes(5);
    s.scheduler->Add(sweep, [sweep_fn = s.limits->sweep](const Context&) { sweep_fn(); });
  }
  if (s.graph_followups) s.graph_followups->Start(*s.scheduler);
  if (s.peer_outbox) s.peer_outbox->Start(s);
  if (s.automation_runs) s.automation_runs->Start(*s.scheduler);
  schemacatalog::StartSchemaCatalogSyncer(s);
  if (s.settings) consortium::StartPublishedConsortiumReconciler(s, s.settings->broker_url);
  feedback::StartFeedbackPoller(s);
  if (s.inbox_poller && s.options) {
    s.inbox_poller->Start(*s.scheduler, std::chrono::seconds(s.options->broker_poll_interval));
  }
  if (s.tlp_white) tlpwhite::StartTLPWhiteSyncer(s, *s.tlp_white);
  if (s.db) {
    graph::ScheduleGenerationFold(*s.scheduler, *s.db);
    const char* retention = s.options ? s.options->env.security_event_retention_days.c_str() : nullptr;
    accounts::securityevent::ScheduleRetention(*s.scheduler, *s.db, accounts::securityevent::RetentionDays(retention));
    if (s.options) {
      audit::ScheduleRetention(*s.scheduler, *s.db, s.options->audit_retention_interval,
                               s.options->audit_retention_days);
    }
  }
}

void StopBackgroundWorkers(const Services& s) {
  if (s.scheduler) s.scheduler->Stop();
  // The passes just stopped may have handed over audited changes.
  if (s.audit_writer) s.audit_writer->Stop();
  if (s.security_events) s.security_events->Stop();
}

}  // namespace nq::cmd
