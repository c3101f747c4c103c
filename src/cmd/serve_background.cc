// Serve steps of background work: the security-event recorder, which starts as
// soon as the database is open, the worker scheduler, and the rate limits kept
// in the platform configuration record. StopBackgroundWorkers runs at shutdown
// after the HTTP server has drained, so events of the last requests are stored.
#include "cmd/serve_steps.h"
#include "cmd/storage.h"

#include "accounts/securityevent.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "data/gen/platform_config.h"
#include "midware/ratelimit.h"
#include "platform/platform_config.h"

#include <memory>
#include <mutex>

namespace nq::cmd {
namespace {

std::mutex g_mu;
std::unique_ptr<scheduler::Scheduler> g_scheduler;  // guarded by g_mu

}  // namespace

void StartSecurityEventRecorder() {
  if (data::Client* db = StorageClient()) accounts::securityevent::StartRecorder(*db);
}

void ConfigureRateLimitsFromPlatformConfig() {
  data::Client* db = StorageClient();
  if (!db) return;
  auto cfg = platform::GetOrCreate(Context::Background(), *db);
  if (!cfg.ok()) {
    linelog::Warn("[!] rate-limit config: {} -- limiters retain in-memory defaults", cfg.error().Message());
    return;
  }
  midware::ConfigureRateLimits(static_cast<int>((*cfg)->RateLimitLoginPerMin),
                               static_cast<int>((*cfg)->RateLimitQueryPerMin));
}

// The workers of the subsystems this build carries (none yet) run on one scheduler.
void StartBackgroundWorkers() {
  std::lock_guard lk(g_mu);
  if (!g_scheduler) g_scheduler = std::make_unique<scheduler::Scheduler>();
  if (data::Client* db = StorageClient()) {
    accounts::securityevent::ScheduleRetention(*g_scheduler, *db, accounts::securityevent::RetentionDays());
  }
}

void StopBackgroundWorkers() {
  std::unique_ptr<scheduler::Scheduler> s;
  {
    std::lock_guard lk(g_mu);
    s = std::move(g_scheduler);
  }
  if (s) s->Stop();
  accounts::securityevent::StopRecorder();
}

}  // namespace nq::cmd
