// The audit trail's retention (its writers start before the database opens,
// in a start-up step of their own).
#include "api/module/module.h"
#include "audit/retention.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/client.h"

namespace nq::modules {

Module Audit() {
  return {
      .name = "audit",
      .folders = {"audit"},
      .depends = {},
      .flags = {"audit-retention-interval", "audit-retention-days"},
      .start = [](const Services& s) {
        if (!s.scheduler || !s.db || !s.options) return;
        audit::ScheduleRetention(*s.scheduler, *s.db, s.options->audit_retention_interval, s.options->audit_retention_days);
      },
  };
}

}  // namespace nq::modules
