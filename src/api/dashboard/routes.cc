/*
 * Answers the dashboard's two read requests for the signed-in user's tenant. Both handlers first
 * resolve user and tenant; the overview then comes from the cache shared through Services and is
 * completed with the caller's own counts, while the breakdown is computed on each request.
 */
#include "api/dashboard/routes.h"

#include "consortium/membership.h"
#include "core/json.h"
#include "core/services.h"
#include "dashboard/aggregates.h"
#include "dashboard/cache.h"
#include "dashboard/overview.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"

namespace nq::dashboard {

namespace {

// The signed-in user and its tenant, or the 401 answer.
Result<std::pair<const data::User*, Uuid>> UserAndTenant(const http::Ctx& c) {
  // The local may be absent or hold a null pointer, so both are tested. The returned user is
  // borrowed from the request and must not be kept beyond it.
  const auto* u = c.Locals(accounts::kUserLocal);
  if (!u || !*u) return Error(http::Fail(401, "unauthorized"));
  if (!(*u)->Edges.Tenant) return Error(http::Fail(401, "no tenant context"));
  return std::make_pair(u->get(), (*u)->Edges.Tenant->ID);
}

Error SendNumbers(http::Ctx& c, const nlohmann::ordered_json& body) {
  c.Status(200);
  return c.SendJSONText(DumpJson(body));
}

Error TenantOverview(http::Ctx& c, const Services& s) {
  auto who = UserAndTenant(c);
  if (!who.ok()) return who.error();
  const auto [user, tenant] = *who;
  const Context& ctx = c.RequestContext();
  auto consortia = consortium::ActiveConsortiumIDs(ctx, *s.db, tenant);
  // Without the consortium figures the overview is answered, but not kept:
  // the next request tries the lookup again.
  auto shared = consortia.ok() ? s.dashboard_cache->Get(ctx, tenant, *consortia)
                               : s.dashboard_cache->ComputeOnly(ctx, tenant, {});
  if (!shared.ok()) return http::ServerFail(FailureText(shared.error()), shared.error());
  // A copy is needed: the cached overview is shared by the tenant, and writing one user's counts
  // into it would show them to others. If the counts fail, the overview is still sent, with those
  // fields as they were.
  Overview mine = **shared;
  if (auto counts = MineDetectionCounts(ctx, *s.db, user->ID); counts.ok()) {
    mine.detections.mine = counts->all;
    mine.detections.mine_last_7d = counts->last_7d;
  }
  return SendNumbers(c, mine.ToJSON());
}

Error Breakdown(http::Ctx& c, const Services& s) {
  auto who = UserAndTenant(c);
  if (!who.ok()) return who.error();
  const Uuid tenant = who->second;
  const Context& ctx = c.RequestContext();
  // Stays nil when the query names no consortium, and is set only after the membership check has
  // passed, so a foreign id never reaches the breakdown.
  Uuid consortium;
  if (const std::string raw = c.Query("consortium"); !raw.empty()) {
    auto id = Uuid::Parse(raw);
    if (!id.ok()) return http::Fail(400, "invalid consortium id");
    auto member = consortium::CheckMembership(ctx, *s.db, *id, tenant);
    if (!member.ok()) return http::ServerFail("checking consortium membership: query failed", member.error());
    if (!*member) return http::Fail(403, "not a member of this consortium");
    consortium = *id;
  }
  auto r = IndicatorBreakdown(ctx, *s.db, tenant, consortium);
  if (!r.ok()) return http::ServerFail(FailureText(r.error()), r.error());
  return SendNumbers(c, r->ToJSON());
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s) {
  api.Get("/dashboard/", http::Bind(TenantOverview, s));
  api.Get("/dashboard/indicator-breakdown/", http::Bind(Breakdown, s));
}

}  // namespace nq::dashboard
