// The serve step that sets up services from the platform configuration record.
// Of its services this build carries error reporting (e-mail is the accounts
// module's) and the key of the contributors' pseudonymous codes; the
// rule CI, the message bus, WebAuthn, payments and the
// AI toolkit come with their subsystems.
#include "cmd/serve_steps.h"
#include "cmd/version.h"

#include "core/linelog.h"
#include "core/serve_options.h"
#include "core/sentry.h"
#include "data/gen/platform_config.h"
#include "insight/attribution.h"

namespace nq::cmd {

void ConfigureFromPlatformConfig(const Services& s) {
  if (!s.platform_config) return;
  auto cfg = s.platform_config(Context::Background());
  if (s.attribution) attribution::SetSaltFrom(*s.attribution, cfg);
  if (!cfg.ok()) return;
  if (Error e = sentry::Init((*cfg)->SentryDsn, s.options->environment, VersionString())) {
    linelog::Warn("[!] sentry init failed: {}", e.Message());
  }
}

}  // namespace nq::cmd
