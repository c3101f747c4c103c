// The campaign routes under /api/v1, behind the authentication and API-key
// scope guards: the dashboard (before `:id`), list, create, read, update,
// archive, and the insight links. Each handler first takes the caller with
// its tenant (401 "no tenant context"); a refusal of the service answers 400
// or 404 with its message, anything else the route's own 500 text.
#include "api/campaign/routes.h"

#include "api/caller/request.h"
#include "campaign/campaign.h"
#include "core/pagination.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/errors.h"
#include "data/gen/campaign.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "insight/insight.h"

#include <algorithm>
#include <charconv>

namespace nq::campaign::rest {

namespace {

using OJson = nlohmann::ordered_json;

// The body of both create and update. Nothing records which members were sent, so the service
// cannot tell an omitted description from an empty one; the flags start as false for the same
// reason.
struct CampaignInput {
  std::string name, description, objective, impact, query, tlp;
  bool targeted = false, active = false;
};
NQ_BODY(CampaignInput, NQ_FIELD(name) NQ_FIELD(description) NQ_FIELD(objective) NQ_FIELD(impact) NQ_FIELD(query)
                           NQ_FIELD(tlp) NQ_FIELD(targeted) NQ_FIELD(active))

Fields ToFields(const CampaignInput& in) {
  // Filled by position, with six strings in a row: a changed order here or in Fields would still
  // compile and put values under the wrong names.
  return {in.name, in.description, in.objective, in.impact, in.query, in.tlp, in.targeted, in.active};
}

// The campaign answer; `insights` holds the loaded links the caller's
// clearance admits, in the store's order.
OJson ToResponse(const data::Campaign& c, const std::vector<std::string>& levels) {
  // Made an array at once, so a campaign without visible links answers [] and not null.
  OJson insights = OJson::array();
  for (const auto& i : c.Edges.Insights) {
    // A link above the clearance is dropped without a trace in the answer. With levels holding
    // only "green", a "red" insight is left out and no count shows it.
    if (std::find(levels.begin(), levels.end(), i->TLP) == levels.end()) continue;
    insights.push_back({{"id", i->ID.String()},
                        {"title", i->Title},
                        {"summary", i->Summary},
                        {"impact", i->Impact},
                        {"tlp", i->TLP}});
  }
  return {{"id", c.ID.String()},
          {"name", c.Name},
          {"description", c.Description},
          {"objective", c.Objective},
          {"impact", c.Impact},
          {"query", c.Query},
          {"tlp", c.TLP},
          {"targeted", c.Targeted},
          {"active", c.Active},
          {"created_at", c.CreatedAt.RFC3339()},
          {"updated_at", c.UpdatedAt.RFC3339()},
          {"insights", std::move(insights)}};
}

// Worked out once per request from the user's own TLP; the list route reuses one result for all
// its rows.
std::vector<std::string> LevelsOf(const api::Caller& who) { return insight::AllowedTLPs(who.user->TLP); }

Error Dashboard(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  int limit = kDefaultDashboardLimit;
  // Kept in a named string because `end` points into its buffer and is compared with it below.
  const std::string text = c.Query("limit");
  int parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Anything but a whole positive number reads the default; a large one is
  // cut by the service.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && parsed > 0) limit = parsed;
  // A number too large for int leaves `parsed` at 0, so the test above does not take it.
  // "99999999999" therefore asks for the maximum, while "-99999999999", also out of range, keeps
  // the default because of its sign.
  if (!text.empty() && ec == std::errc::result_out_of_range && text.front() != '-') limit = kMaxDashboardLimit;
  auto rows = campaign::Dashboard(c.RequestContext(), *s.db, who->user->TLP, limit, who->tenant->ID);
  if (!rows.ok()) return http::ServerFail("failed to compute campaign dashboard", rows.error());
  OJson out = OJson::array();
  for (const auto& r : *rows) out.push_back(ToJSON(r));
  return api::SendJSON(c, 200, out);
}

Error ListCampaigns(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  // The limit and offset used for the query are also the ones echoed in the answer, so a client
  // pages by what was applied and not by what it asked for.
  const auto w = pagination::ParseWith(c, 50, 500);
  auto page = List(c.RequestContext(), *s.db, who->user->TLP, w.limit, w.offset, who->tenant->ID);
  if (!page.ok()) return http::ServerFail("failed to list campaigns", page.error());
  const auto levels = LevelsOf(*who);
  OJson rows = OJson::array();
  for (const auto& row : page->rows) rows.push_back(ToResponse(*row, levels));
  return api::SendJSON(c, 200, {{"rows", std::move(rows)}, {"total", page->total}, {"limit", w.limit}, {"offset", w.offset}});
}

Error CreateCampaign(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  CampaignInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Tenant and actor come from the signed-in caller; the body has no member for either.
  auto made = Create(c.RequestContext(), *s.db, who->tenant->ID, who->user->ID, ToFields(in));
  if (!made.ok()) {
    if (auto v = AsValidation(made.error())) return http::Fail(400, v->message);
    return http::ServerFail("failed to create campaign", made.error());
  }
  return api::SendJSON(c, 201, ToResponse(**made, LevelsOf(*who)));
}

Error GetCampaign(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  auto got = Get(c.RequestContext(), *s.db, who->tenant->ID, *id);
  if (!got.ok()) {
    // A read reports a missing row as the data layer's not-found error, not as a validation error
    // with its own message, so the 404 text is written here.
    if (data::IsNotFound(got.error())) return http::Fail(404, "campaign not found");
    return http::ServerFail("failed to get campaign", got.error());
  }
  return api::SendJSON(c, 200, ToResponse(**got, LevelsOf(*who)));
}

Error UpdateCampaign(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  CampaignInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // The first three members are ids of one type, in the order tenant, actor, campaign; the
  // compiler would not notice a swap.
  auto saved = Update(c.RequestContext(), *s.db, {who->tenant->ID, who->user->ID, *id, ToFields(in)});
  if (!saved.ok()) {
    // The field of the refusal picks the status: "id" means the campaign of the path and gives
    // 404, a refusal of any other field is about the body and gives 400.
    if (auto v = AsValidation(saved.error())) return http::Fail(v->field == "id" ? 404 : 400, v->message);
    return http::ServerFail("failed to update campaign", saved.error());
  }
  return api::SendJSON(c, 200, ToResponse(**saved, LevelsOf(*who)));
}

Error ArchiveCampaign(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  if (Error e = Archive(c.RequestContext(), *s.db, who->tenant->ID, who->user->ID, *id)) {
    // There is no body to refuse here, so a validation error can only concern the campaign of the
    // path and is answered as 404.
    if (auto v = AsValidation(e)) return http::Fail(404, v->message);
    return http::ServerFail("failed to archive campaign", e);
  }
  c.Status(204);
  return Error();
}

using LinkChange = Error (*)(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                             const Uuid& campaign, const Uuid& insight);

// Links or unlinks the path's insight; 200 with the plain text "OK".
Error ChangeLink(http::Ctx& c, const Services& s, LinkChange change, const char* failure) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  // Each id has its own message so the client learns which one is malformed; with both malformed
  // it hears about the campaign, which is checked first.
  auto id = api::PathUuid(c, "id", "invalid campaign id");
  if (!id.ok()) return id.error();
  auto insight = api::PathUuid(c, "insightId", "invalid insight id");
  if (!insight.ok()) return insight.error();
  // Four ids of one type in the order of LinkChange: tenant, actor, campaign, insight. Both
  // service functions must keep exactly that signature to be passed in.
  if (Error e = change(c.RequestContext(), *s.db, who->tenant->ID, who->user->ID, *id, *insight)) {
    if (auto v = AsValidation(e)) return http::Fail(404, v->message);
    return http::ServerFail(failure, e);
  }
  c.Status(200);
  return c.SendString("OK");
}

// Linking and unlinking share their path and checks; only the service function and the failure
// text differ.
Error LinkCampaignInsight(http::Ctx& c, const Services& s) {
  return ChangeLink(c, s, LinkInsight, "failed to link insight");
}

Error UnlinkCampaignInsight(http::Ctx& c, const Services& s) {
  return ChangeLink(c, s, UnlinkInsight, "failed to unlink insight");
}

}  // namespace

void Register(http::Router& api, const Services& s) {
  using http::Bind;
  // If "/campaign/:id/" matched this path first, "dashboard" would be read as an id and answered
  // with 400 "invalid id".
  api.Get("/campaign/dashboard/", Bind(Dashboard, s));
  api.Get("/campaign/", Bind(ListCampaigns, s));
  api.Post("/campaign/", Bind(CreateCampaign, s));
  api.Get("/campaign/:id/", Bind(GetCampaign, s));
  api.Put("/campaign/:id/", Bind(UpdateCampaign, s));
  api.Delete("/campaign/:id/", Bind(ArchiveCampaign, s));
  api.Post("/campaign/:id/insights/:insightId/", Bind(LinkCampaignInsight, s));
  api.Delete("/campaign/:id/insights/:insightId/", Bind(UnlinkCampaignInsight, s));
}

}  // namespace nq::campaign::rest
