// The error-report webhook POST /sentry/webhook: the reporting project calls
// back with issues, fired alert rules and metric alerts, signed with a shared
// secret (HMAC-SHA256 of the body in Sentry-Hook-Signature). Each becomes a
// feedback row; a report that arrives again for the same issue, event or alert
// updates its row.
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}

namespace nq::sentry {

// Registers POST /sentry/webhook on the application root. The shared secret is
// the platform configuration record's sentry_webhook_secret, read through
// `s.platform_config` for every call (an empty one refuses every call); the
// rows are written to `s.db`. Without both nothing is registered.
void RegisterSentryWebhook(http::Router& root, const Services& s);

}  // namespace nq::sentry
