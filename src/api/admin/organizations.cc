/*
 * Lists the organisations and sets the publishing switch of one of them, going to the database
 * through the services bound at registration. The list is a plain read; the switch takes a tenant
 * id from the path and a body, saves one field and answers with the value of the saved row.
 * Database failures end as server errors, apart from an unknown tenant, which is a 404.
 */
#include "api/admin/routes.h"

#include "api/caller/request.h"
#include "core/json.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "dashboard/organizations.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

namespace nq::admin {

namespace {

using OJson = nlohmann::ordered_json;

struct PublishingInput {
  // Starts as false, so a body that parses without setting it switches publishing off.
  bool enabled = false;
};
NQ_BODY(PublishingInput, NQ_FIELD(enabled))

Error ListOrgs(http::Ctx& c, const Services& s) {
  auto orgs = dashboard::ListOrganizations(c.RequestContext(), *s.db);
  if (!orgs.ok()) return http::ServerFail("failed to query organizations", orgs.error());
  OJson list = OJson::array();
  for (const auto& o : *orgs) list.push_back(o.ToJSON());
  c.Status(200);
  return c.SendJSONText(DumpJson(OJson{{"organizations", std::move(list)}}));
}

Error SetPublishing(http::Ctx& c, const Services& s) {
  auto id = api::PathUuid(c, "id", "invalid tenant id");
  if (!id.ok()) return id.error();
  PublishingInput in;
  if (Error e = reqbody::Parse(c, in)) return http::Fail(400, "invalid body", e);
  // One update by id with no read before it: an unknown tenant shows up as the save's not-found
  // error.
  auto t = s.db->Tenant().UpdateOneID(*id).SetFervPublishingEnabled(in.enabled).Save(c.RequestContext());
  if (!t.ok()) {
    if (data::IsNotFound(t.error())) return http::Fail(404, "tenant not found");
    return http::ServerFail("failed to update tenant", t.error());
  }
  return api::SendJSON(c, 200,
                       OJson{{"tenant_id", (*t)->ID.String()}, {"ferv_publishing_enabled", (*t)->FervPublishingEnabled}});
}

}  // namespace

void RegisterOrganizationRoutes(http::Router& admin, const Services& s) {
  admin.Get("/organizations/", http::Bind(ListOrgs, s));
  admin.Patch("/organizations/:id/publishing/", http::Bind(SetPublishing, s));
}

}  // namespace nq::admin
