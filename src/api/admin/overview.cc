/*
 * Answers a request for the installation's dashboard by reading the clock once, deriving the
 * cutoffs from that moment, having the figures gathered from the database and sending them as
 * JSON, or a failure text chosen by the error.
 */
#include "api/admin/routes.h"

#include "core/json.h"
#include "core/services.h"
#include "dashboard/admin_overview.h"
#include "dashboard/aggregates.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

namespace nq::admin {

namespace {

Error PlatformOverview(http::Ctx& c, const Services& s) {
  auto body = dashboard::AdminOverview(c.RequestContext(), *s.db, dashboard::CutoffsAt(Time::Now()));
  if (!body.ok()) return http::ServerFail(dashboard::FailureText(body.error()), body.error());
  c.Status(200);
  return c.SendJSONText(DumpJson(*body));
}

}  // namespace

void RegisterOverviewRoutes(http::Router& admin, const Services& s) { admin.Get("/dashboard/", http::Bind(PlatformOverview, s)); }

}  // namespace nq::admin
