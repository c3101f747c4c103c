// A consortium's activity feed and the caller's contributions.
#include "api/consortium/handlers.h"
#include "consortium/activity.h"
#include "consortium/membership.h"

#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

namespace nq::consortium {

Error ListActivityRoute(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  const Context& ctx = c.RequestContext();
  // Checked before any of the feed is read. A failed lookup answers 500 and not 403, so a database
  // error is not mistaken for a missing membership.
  auto member = CheckMembership(ctx, *s.db, in->consortium, in->who.tenant->ID);
  if (!member.ok()) return http::ServerFail("failed to verify membership", member.error());
  if (!*member) return http::Fail(403, "not a member of this consortium");
  Time since;
  // A missing or malformed `since` keeps the default Time instead of giving a 400.
  if (auto t = Time::ParseRFC3339(c.Query("since")); t.ok()) since = *t;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : ListActivity(ctx, *s.db, in->consortium, since, ActivityLimit(c.Query("limit")))) {
    out.push_back(ToJSON(e));
  }
  return SendJSON(c, 200, out);
}

// Needs a tenant but no consortium id, as the rows are computed for the caller's tenant.
Error MyContribution(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto window = ContributionWindow(c.Query("window"));
  // Stricter than `since` in the feed: an unknown window is refused, so the client never gets
  // figures for a period it did not ask for.
  if (!window) return http::Fail(400, "window must be one of 7d, 30d, 90d, all");
  auto rows = ContributionsForTenant(c.RequestContext(), *s.db, *window, who->tenant->ID);
  if (!rows.ok()) return http::ServerFail("failed to compute contributions", rows.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) out.push_back(ToJSON(r));
  return SendJSON(c, 200, out);
}

}  // namespace nq::consortium
