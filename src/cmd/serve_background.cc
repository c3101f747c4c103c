// Serve steps of background work: the security-event recorder, which starts as
// soon as the database is open, the modules' builds and their workers on the
// services' scheduler, and the rate limits kept in the platform configuration
// record.
// StopBackgroundWorkers runs at shutdown after the HTTP server has drained, so
// events and audited changes of the last requests are stored.
#include "cmd/serve_steps.h"

#include "accounts/security_events/securityevent.h"
#include "audit/writer.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "data/client.h"
#include "data/gen/platform_config.h"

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

BuiltModules BuildModules(const std::vector<const modules::Module*>& order, Services& s) {
  BuiltModules out;
  out.order = order;
  for (const modules::Module* m : order) {
    if (m->build) out.held.push_back(m->build(s));
  }
  return out;
}

void StartBackgroundWorkers(const Services& s, const BuiltModules& m) {
  // After the ledger step: the audit writers read the audit ledger it settled.
  if (s.audit_writer) s.audit_writer->Start();
  if (!s.scheduler) return;
  if (s.limits && s.limits->sweep) {
    scheduler::Worker sweep;
    sweep.name = "rate-limit sweep";
    sweep.period = std::chrono::minutes(5);
    s.scheduler->Add(sweep, [sweep_fn = s.limits->sweep](const Context&) { sweep_fn(); });
  }
  for (const modules::Module* mod : m.order) {
    if (mod->start) mod->start(s);
  }
}

void StopBackgroundWorkers(const Services& s, const BuiltModules& m) {
  for (auto it = m.order.rbegin(); it != m.order.rend(); ++it) {
    if ((*it)->stop) (*it)->stop(s);
  }
  if (s.scheduler) s.scheduler->Stop();
  // The passes just stopped may have handed over audited changes.
  if (s.audit_writer) s.audit_writer->Stop();
  if (s.security_events) s.security_events->Stop();
}

}  // namespace nq::cmd
