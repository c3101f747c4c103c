// The error-report webhook POST /sentry/webhook: the reporting project calls
// back with issues, fired alert rules and metric alerts, signed with a shared
// secret (HMAC-SHA256 of the body in Sentry-Hook-Signature). Each becomes a
// feedback row; a report that arrives again for the same issue, event or alert
// updates its row.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "data/client.h"
#include "http/app.h"

#include <functional>
#include <string>

namespace nq::routes {

// Reads the webhook secret (the platform configuration record's
// sentry_webhook_secret) for one call; an empty secret refuses every call.
using WebhookSecretLoader = std::function<Result<std::string>(const Context&)>;

// Registers POST /sentry/webhook on the application root.
void MountSentryWebhook(http::App& app, data::Client client, WebhookSecretLoader load_secret);

}  // namespace nq::routes
