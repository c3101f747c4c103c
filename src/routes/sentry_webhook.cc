/*
 * Turns a signed webhook call into one feedback row. Each call loads the secret, verifies the
 * signature over the raw body, translates the report, and then looks for a row with the same
 * external source and ID to choose between update and create. Verification comes before
 * translation, so a body with a wrong signature is never interpreted.
 */
#include "routes/sentry_webhook.h"

#include "core/logger.h"
#include "core/sentry_hook.h"
#include "data/gen/feedback.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace nq::routes {

void MountSentryWebhook(http::App& app, data::Client client, WebhookSecretLoader load_secret) {
  // Lookup and write of one report run one at a time, so two deliveries of the
  // same new report cannot both create a row.
  auto upsert_mu = std::make_shared<std::mutex>();
  // The mutex sits behind a shared pointer because the closure captures by copy and a mutex cannot
  // be copied; every call locks the same one.
  app.Post("/sentry/webhook", [client, load_secret, upsert_mu](http::Ctx& c) -> Error {
    const Context& ctx = c.RequestContext();
    auto log = logger::FromCtx(ctx);
    auto secret = load_secret(ctx);
    if (!secret.ok()) {
      log.Warn("sentryhook: load config", {logger::Err(secret.error())});
      return c.JSONError(500, "config unavailable");
    }
    // Stops before verification, so an empty string is never used as the signing secret.
    if (secret->empty()) return c.JSONError(404, "sentry webhook not configured");
    if (Error e = sentryhook::VerifySignature(*secret, c.Get("Sentry-Hook-Signature"), c.Body())) {
      log.Warn("sentryhook: signature rejected", {logger::Err(e)});
      return c.JSONError(401, "invalid signature");
    }
    std::string resource(c.Get("Sentry-Hook-Resource"));
    auto tr = sentryhook::Translate(resource, c.Body());
    if (!tr.ok()) {
      // A resource kind the translator does not support is acknowledged with 202 as ignored; any
      // other translation failure is answered with 400.
      if (tr.error().Is(sentryhook::ErrUnsupportedResource())) {
        return c.JSON(202, {{"status", "ignored"}, {"resource", resource}});
      }
      log.Warn("sentryhook: translate failed", {logger::String("resource", resource), logger::Err(tr.error())});
      return c.JSONError(400, tr.error().Message());
    }
    const sentryhook::Translation& t = *tr;

    // Taken only after verification and translation, which can therefore run in parallel, and held
    // until the handler returns, so it covers both the update and the create path.
    std::lock_guard lk(*upsert_mu);
    auto found = client.Feedback()
                     .Query()
                     .Where(data::feedback::ExternalSource.EQ(t.ExternalSource))
                     .Where(data::feedback::ExternalID.EQ(t.ExternalID))
                     .First(ctx);
    if (found.ok()) {
      // Type and status are left alone, so a row whose status has been changed from "open" keeps
      // the new status when the same report arrives again.
      auto updated = client.Feedback()
                         .UpdateOne(*found)
                         .SetMessage(t.Message)
                         .SetConsoleLogs(t.ConsoleLogs)
                         .SetErrorLog(t.ErrorLog)
                         .SetUserAgent(t.UserAgent)
                         .SetExternalURL(t.ExternalURL)
                         .Save(ctx);
      if (!updated.ok()) {
        log.Warn("sentryhook: upsert update", {logger::Err(updated.error())});
        return c.JSONError(500, "update failed");
      }
      return c.JSON(200, {{"id", (*updated)->ID.String()}, {"status", "updated"}});
    }
    auto created = client.Feedback()
                       .Create()
                       .SetFeedbackType(t.FeedbackType)
                       .SetMessage(t.Message)
                       .SetConsoleLogs(t.ConsoleLogs)
                       .SetErrorLog(t.ErrorLog)
                       .SetUserAgent(t.UserAgent)
                       .SetExternalSource(t.ExternalSource)
                       .SetExternalID(t.ExternalID)
                       .SetExternalURL(t.ExternalURL)
                       .SetStatus("open")
                       .Save(ctx);
    if (!created.ok()) {
      log.Warn("sentryhook: create failed", {logger::Err(created.error())});
      return c.JSONError(500, "create failed");
    }
    return c.JSON(201, {{"id", (*created)->ID.String()}, {"status", "created"}});
  });
}

}  // namespace nq::routes
