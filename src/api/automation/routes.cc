/*
 * Answers the automation screens: which actions exist, which sources the tenant can use, and which
 * runs the caller may see or dismiss. The action list comes from the registry in the services,
 * while sources and runs are looked up in the database for the caller's tenant. Listing and
 * dismissing pass the same actor scope, so both are asked for the same set of runs. Each handler
 * that needs a tenant checks for it first and answers 401 without one.
 */
#include "api/automation/routes.h"

#include "accounts/org/roles.h"
#include "api/caller/org_caller.h"
#include "api/caller/request.h"
#include "automation/registry.h"
#include "automation/runs.h"
#include "automation/slot.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/automation_run.h"
#include "data/gen/user.h"
#include "enrichment/service.h"
#include "enrichment/sources.h"
#include "automation/submit.h"
#include "http/bind.h"
#include "http/errors.h"
#include "samples/pull.h"

#include <charconv>

namespace nq::automation {

namespace {

using OJson = nlohmann::ordered_json;

Error NoContent(http::Ctx& c) {
  c.Status(204);
  return c.Send("");
}

// Organisation administrators act on every run of the tenant; everyone else
// on the runs they started.
std::optional<Uuid> ActorScope(const data::User& u) {
  // No value means no restriction by starter; the tenant is passed separately by every caller, so
  // this does not widen access beyond it.
  if (accounts::IsOrgAdmin(u)) return std::nullopt;
  return u.ID;
}

OJson Strings(const std::vector<std::string>& v) {
  // Starting from an array keeps an empty list as [] in the reply instead of null.
  OJson a = OJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Error ListActions(http::Ctx& c, const Services& s) {
  OJson actions = OJson::array();
  // Without a registry the answer is still 200, with an empty list. The run list below treats the
  // same case as an error, because it needs the registry to build its rows.
  if (s.automation && s.automation->actions) {
    for (const auto& a : s.automation->actions->List()) {
      actions.push_back(OJson{{"name", a.name},
                              {"label", a.label},
                              {"scope", a.scope},
                              {"arg", OJson{{"kind", a.arg.Kind}, {"label", a.arg.Label}, {"required", a.arg.Required}}}});
    }
  }
  return api::SendJSON(c, 200, OJson{{"actions", actions}});
}

Error EnrichSources(http::Ctx& c, const Services& s) {
  const data::User* u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  // The names depend on the tenant, so two tenants on one install can get different lists.
  return api::SendJSON(
      c, 200, OJson{{"sources", Strings(enrichment::AvailableSourceNames(*s.db, c.RequestContext(), accounts::TenantOf(*u)))}});
}

Error PullSources(http::Ctx& c, const Services& s) {
  const data::User* u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  return api::SendJSON(
      c, 200, OJson{{"sources", Strings(samplepull::ConfiguredSources(c.RequestContext(), *s.db, accounts::TenantOf(*u)))}});
}

Error SubmitSources(http::Ctx& c, const Services& s) {
  const data::User* u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  return api::SendJSON(
      c, 200, OJson{{"sources", Strings(AvailableSubmitters(c.RequestContext(), *s.db, accounts::TenantOf(*u)))}});
}

// A whole decimal number; anything else reads 25.
int LimitOf(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // All three tests are needed. "50" gives 50; "50x" parses as 50 but stops before the end, so it
  // gives 25; "99999999999" does not fit an int and gives 25; an empty string gives 25 too.
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() ? v : 25;
}

Error ListRunsRoute(http::Ctx& c, const Services& s) {
  const data::User* u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  // The registry is dereferenced for each row below, so its absence has to be caught before that.
  if (!s.automation || !s.automation->actions) return http::Fail(500, "failed to load automation runs");
  // The tenant and the actor scope both go into the query: an administrator's scope is empty, and
  // another user's holds their own id.
  auto rows = ListRuns(c.RequestContext(), *s.db, accounts::TenantOf(*u), ActorScope(*u), LimitOf(c.Query("limit")));
  if (!rows.ok()) return http::ServerFail("failed to load automation runs", rows.error());
  OJson runs = OJson::array();
  for (const auto& r : *rows) runs.push_back(ToRunView(*r, *s.automation->actions));
  return api::SendJSON(c, 200, OJson{{"runs", runs}});
}

Error DismissRunRoute(http::Ctx& c, const Services& s) {
  const data::User* u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  // A malformed id is refused with 400 before the database is asked; a well-formed but unknown one
  // gets the 404 below.
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid run id");
  Error e = DismissRun(c.RequestContext(), *s.db, accounts::TenantOf(*u), ActorScope(*u), *id);
  // An Error tests true when something failed, so this is the success path. The tests after it run
  // from the specific to the general: not found is 404, still running is 409, and what is left is
  // a server failure.
  if (!e) return NoContent(c);
  if (data::IsNotFound(e)) return http::Fail(404, "run not found");
  if (e.Is(ErrRunInFlight())) return http::Fail(409, "run is still in flight \u2014 wait for it to finish");
  return http::ServerFail("failed to dismiss run", e);
}

Error DismissAllRunsRoute(http::Ctx& c, const Services& s) {
  const data::User* u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  if (Error e = DismissAllRuns(c.RequestContext(), *s.db, accounts::TenantOf(*u), ActorScope(*u))) {
    return http::ServerFail("failed to dismiss runs", e);
  }
  return NoContent(c);
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s) {
  api.Get("/automation/actions/", http::Bind(ListActions, s));
  api.Get("/automation/enrich-sources/", http::Bind(EnrichSources, s));
  api.Get("/automation/pull-sources/", http::Bind(PullSources, s));
  api.Get("/automation/submit-sources/", http::Bind(SubmitSources, s));
  api.Get("/automation/runs/", http::Bind(ListRunsRoute, s));
  // This cannot be taken for the route below with "dismiss-all" as the id, because that one has a
  // further segment after the id.
  api.Post("/automation/runs/dismiss-all/", http::Bind(DismissAllRunsRoute, s));
  api.Post("/automation/runs/:id/dismiss/", http::Bind(DismissRunRoute, s));
}

}  // namespace nq::automation
