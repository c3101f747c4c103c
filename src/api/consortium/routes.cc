#include "api/consortium/routes.h"

#include "api/consortium/handlers.h"
#include "api/graph/write_permission.h"
#include "midware/request_locals.h"
#include "core/json.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/auth.h"

namespace nq::consortium {


Result<CallerIn> CallerAndConsortium(const http::Ctx& c) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = ConsortiumID(c);
  if (!id.ok()) return id.error();
  return CallerIn{*who, *id};
}

Error NoContent(http::Ctx& c) {
  c.Status(204);
  return c.Send("");
}

Error FailRecord(const Error& err, const char* failure) {
  if (data::IsNotFound(err)) return http::Fail(404, "not found");
  return http::ServerFail(failure, err);
}

void RegisterRoutes(http::Router& api, const Services& s) {
  using http::Bind;
  const auto scope = [] { return midware::EnforceScopeForMethod("graph:read", "graph:write"); };
  // Admitting an organisation (an invitation, its approval, a join request's
  // approval) needs the owner's consortium administrator, as editing does;
  // the pending lists stay open to the owner's members.
  const auto admin = [] { return midware::EnforceConsortiumAdmin(); };
  // Discovery and joining; GET /consortium/discover/ before /consortium/:id/.
  api.Get("/consortium/discover/", scope(), Bind(Discover, s));
  api.Post("/consortium/:id/join/", scope(), Bind(JoinRoute, s));
  api.Post("/consortium/:id/members/:mid/approve/", scope(), admin(), Bind(ApproveJoinRequestRoute, s));
  api.Put("/consortium/:id/visibility/", scope(), Bind(SetVisibilityRoute, s));
  api.Get("/consortium/:id/join-requests/", scope(), Bind(ListJoinRequestsRoute, s));
  api.Post("/consortium/", scope(), admin(), Bind(Create, s));
  api.Get("/consortium/", scope(), Bind(List, s));
  api.Get("/consortium/me/contribution/", scope(), Bind(MyContribution, s));
  api.Get("/consortium/:id/", scope(), Bind(Get, s));
  api.Put("/consortium/:id/", scope(), admin(), Bind(Update, s));
  api.Delete("/consortium/:id/", scope(), admin(), Bind(DeleteConsortium, s));
  api.Delete("/consortium/:id/members/:mid/", scope(), admin(), Bind(RemoveMemberRoute, s));
  api.Delete("/consortium/:id/membership/", scope(), midware::EnforceOrgAdmin(), Bind(LeaveConsortium, s));
  api.Post("/consortium/:id/leave/", scope(), midware::EnforceOrgAdmin(), Bind(LeaveConsortium, s));
  // Invitations.
  api.Post("/consortium/:id/invites/", scope(), admin(), Bind(CreateInviteRoute, s));
  api.Get("/consortium/:id/invites/pending/", scope(), Bind(ListPendingInvitesRoute, s));
  api.Post("/consortium/:id/invites/:invite_id/approve/", scope(), admin(), Bind(ApproveInviteRoute, s));
  api.Delete("/consortium/:id/invites/:invite_id/", scope(), admin(), Bind(RevokeInviteRoute, s));
  api.Post("/consortium/invites/:token/accept/", scope(), Bind(AcceptInviteRoute, s));
  // Graph schemas.
  api.Post("/consortium/:id/graph/schema/publish", scope(), midware::EnforceGraphAdmin(), Bind(PublishSchema, s));
  api.Post("/consortium/:id/graph/schema/import", scope(), midware::EnforceGraphAdmin(), Bind(ImportSchema, s));
  api.Get("/consortium/:id/graph/schemas", scope(), Bind(ListSchemas, s));
  api.Get("/consortium/:id/graph/schemas/:sid", scope(), Bind(GetSchema, s));
  // Sharing nodes (the share and its retraction write on the tenant's behalf,
  // so they need a role that may write), undo, the sender's deliveries,
  // reshare requests and the missed-share summary.
  const auto writer = [] { return graph::rest::RequireGraphWrite(); };
  api.Post("/consortium/:id/share/node/:node_id/", scope(), writer(), Bind(ShareNode, s));
  api.Post("/consortium/:id/share/node/:node_id/retract/", scope(), writer(), Bind(RetractSharedNode, s));
  api.Post("/consortium/share/:pending_id/undo/", scope(), Bind(UndoPendingShare, s));
  api.Get("/consortium/:id/deliveries/", scope(), Bind(ListDeliveriesRoute, s));
  api.Post("/consortium/:id/request-reshare/", scope(), Bind(RequestReshare, s));
  api.Get("/missed-data/", scope(), Bind(GetMissedData, s));
  api.Delete("/missed-data/:id/", scope(), Bind(DismissMissedData, s));
  // Share requests that wait on a cluster owner.
  api.Get("/approvals/", scope(), Bind(ListPendingApprovals, s));
  api.Post("/approvals/:id/approve/", scope(), writer(), Bind(ApproveShareRequest, s));
  api.Post("/approvals/:id/reject/", scope(), writer(), Bind(RejectShareRequest, s));
  // Watch lists and their match notifications.
  SetBoloRoutes(api, s);
  // The activity feed (after the bolo and notification routes).
  api.Get("/consortium/:id/activity/", scope(), Bind(ListActivityRoute, s));
  // Bounties for detection content.
  SetDetectionRoutes(api, s);
}

}  // namespace nq::consortium
