/*
 * Serves the security-event log as JSON in two views that differ in reach. The tenant view checks
 * for an organisation administrator itself and fixes the filter to the caller's tenant; the
 * platform view sets no tenant and does no role check of its own, so it belongs on the
 * administrators' router. Both turn query parameters into a securityevent::Filter, but the tenant
 * view returns only the first page with a total, while the platform view can page through the log.
 */
#include "api/caller/handler_util.h"
#include "api/apikeys/apikey_routes.h"
#include "api/caller/request.h"
#include "midware/request_locals.h"
#include "accounts/org/roles.h"
#include "accounts/security_events/securityevent.h"
#include "core/json.h"
#include "core/services.h"
#include "data/client.h"
#include "http/bind.h"
#include "data/gen/security_event.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace nq::accounts {
namespace {

using OJson = nlohmann::ordered_json;


Error TenantLog(http::Ctx& c, const Services& s) {
  const auto* u = c.Locals(kUserLocal);
  if (!u || !*u || !(*u)->Edges.Tenant) return http::Fail(401, "no tenant context");
  // No group guard covers this route; the organisation administrator role is checked here.
  if (!IsOrgAdmin(**u)) return http::Fail(403, "org_admin role required");
  std::string severity = c.Query("severity");
  if (!severity.empty() && severity != "info" && severity != "warn" && severity != "critical") {
    return http::Fail(400, "severity must be info, warn, or critical");
  }
  int64_t limit = IntOrZero(c.Query("limit"));
  if (limit < 0) return http::Fail(400, "limit must be positive");
  // Zero selects the default and large values are cut, so 0 gives 200 and 900 gives 500.
  if (limit == 0) limit = 200;
  if (limit > 500) limit = 500;

  securityevent::Filter f;
  f.EventType = c.Query("event_type");
  f.Severity = severity;
  // The tenant comes from the signed-in user and not from the query, which keeps other tenants'
  // events out.
  f.TenantID = (*u)->Edges.Tenant->ID;
  f.Page = 1;
  f.PageSize = static_cast<int>(limit);
  std::string out;
  out.reserve(16384);  // a page of 50 events is about 12 kB
  out += "{\"events\":[";
  // Rows are written straight into out as text. Nothing has been sent yet, so a failure can still
  // answer 500 and drop the partial text.
  auto total = securityevent::AppendPage(*s.db, c.RequestContext(), f, out);
  if (!total.ok()) return http::Fail(500, "failed to list security events", total.error());
  out += "],\"total\":";
  out += std::to_string(*total);
  out.push_back('}');
  c.Set("Content-Type", "application/json");
  return c.Send(std::move(out));
}

Error PlatformLog(http::Ctx& c, const Services& s) {
  std::string page_text = c.Query("page");
  std::string size_text = c.Query("page_size");
  int64_t page = page_text.empty() ? 1 : IntOrZero(page_text);
  int64_t size = size_text.empty() ? 50 : IntOrZero(size_text);
  if (page <= 0) page = 1;
  // An oversized page falls back to 50 and is not cut to 100: 100 stays 100, 101 becomes 50.
  if (size <= 0 || size > 100) size = 50;

  securityevent::Filter f;
  f.EventType = c.Query("event_type");
  f.Severity = c.Query("severity");
  f.ActorIP = c.Query("actor_ip");
  // Pages past what an int holds are past every row anyway.
  f.Page = static_cast<int>(std::min<int64_t>(page, std::numeric_limits<int>::max()));
  f.PageSize = static_cast<int>(size);
  auto res = securityevent::List(*s.db, c.RequestContext(), f);
  if (!res.ok()) return http::Fail(500, "failed to list security events", res.error());
  OJson items = OJson::array();
  for (const auto& e : res->Rows) items.push_back(e->ToJSON());
  OJson out;
  out["total"] = res->Total;
  // This echoes the page asked for, even when the filter used the value capped to an int.
  out["page"] = page;
  out["page_size"] = size;
  out["items"] = std::move(items);
  return api::SendJSON(c, 200, out);
}

}  // namespace

void RegisterSecurityEventRoutes(http::Router& api, const Services& s) {
  api.Get("/security-events/", http::Bind(TenantLog, s));
}

void RegisterAdminSecurityEventRoutes(http::Router& admin, const Services& s) {
  admin.Get("/security-events/", http::Bind(PlatformLog, s));
}

}  // namespace nq::accounts
