/*
 * Turns signed webhook deliveries into feedback rows. A delivery passes the secret lookup, the
 * signature check and the translation before upsert_mu is taken, so rejected or ignored ones never
 * wait for the lock. The pair of ExternalSource and ExternalID identifies a report: its first
 * delivery creates a row and answers 201, a later one updates that row and answers 200.
 */
#include "api/error_reports/sentry_webhook.h"

#include "core/logger.h"
#include "core/mutex.h"
#include "core/sentry_hook.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/feedback.h"
#include "data/gen/platform_config.h"
#include "http/bind.h"
#include "http/errors.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace nq::sentry {

namespace {

// Lookup and write of one report run one at a time, so two deliveries of the
// same new report cannot both create a row.
nq::Mutex upsert_mu;

Error ReceiveReport(http::Ctx& c, const Services& s) {
  const data::Client& client = *s.db;
  const Context& ctx = c.RequestContext();
  auto log = logger::FromCtx(ctx);
  auto cfg = s.platform_config(ctx);
  if (!cfg.ok()) return http::ServerFail("config unavailable", cfg.error());
  const std::string& secret = (*cfg)->SentryWebhookSecret;
  // This comes before the signature check, so an unset secret is never used to verify a delivery.
  if (secret.empty()) return http::Fail(404, "sentry webhook not configured");
  // The signature is checked against the raw body, before Translate interprets any of it.
  if (Error e = sentryhook::VerifySignature(secret, c.Get("Sentry-Hook-Signature"), c.Body())) {
    log.Warn("sentryhook: signature rejected", {logger::Err(e)});
    return http::Fail(401, "invalid signature", e);
  }
  std::string resource(c.Get("Sentry-Hook-Resource"));
  auto tr = sentryhook::Translate(resource, c.Body());
  if (!tr.ok()) {
    // A resource the translator does not support is acknowledged with 202 and writes nothing;
    // other translation errors are answered 400.
    if (tr.error().Is(sentryhook::ErrUnsupportedResource())) {
      return c.JSON(202, {{"status", "ignored"}, {"resource", resource}});
    }
    log.Warn("sentryhook: translate failed", {logger::String("resource", resource), logger::Err(tr.error())});
    return http::Fail(400, tr.error().Message(), tr.error());
  }
  const sentryhook::Translation& t = *tr;

  // Held until the handler returns, so it spans the lookup and whichever write follows. Releasing
  // it between the two would let a second delivery miss the row about to be created.
  nq::MutexLock lk(upsert_mu);
  auto found = client.Feedback()
                   .Query()
                   .Where(data::feedback::ExternalSource.EQ(t.ExternalSource))
                   .Where(data::feedback::ExternalID.EQ(t.ExternalID))
                   .First(ctx);
  // A failed lookup is no proof that the report is new: nothing is written.
  if (!found.ok() && !data::IsNotFound(found.error())) return http::ServerFail("lookup failed", found.error());
  if (found.ok()) {
    // The type and the status are not set here, so a row whose status has moved on from "open" is
    // not reopened by a repeated delivery.
    auto updated = client.Feedback()
                       .UpdateOne(*found)
                       .SetMessage(t.Message)
                       .SetConsoleLogs(t.ConsoleLogs)
                       .SetErrorLog(t.ErrorLog)
                       .SetUserAgent(t.UserAgent)
                       .SetExternalURL(t.ExternalURL)
                       .Save(ctx);
    if (!updated.ok()) return http::ServerFail("update failed", updated.error());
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
  if (!created.ok()) return http::ServerFail("create failed", created.error());
  return c.JSON(201, {{"id", (*created)->ID.String()}, {"status", "created"}});
}

}  // namespace

// ReceiveReport dereferences s.db and calls s.platform_config without a check, so the route is
// mounted only when both are set.
void RegisterSentryWebhook(http::Router& root, const Services& s) {
  if (s.db && s.platform_config) root.Post("/sentry/webhook", http::Bind(ReceiveReport, s));
}

}  // namespace nq::sentry
