// What the consortium route handlers share, and the handlers themselves (one
// file per group of routes).
#pragma once

#include "api/caller/request.h"
#include "core/services.h"
#include "core/uuid.h"
#include "http/app.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace nq::data {
class Tenant;
class User;
}  // namespace nq::data

namespace nq::consortium {

// The caller and its tenant, the 401 answer without one, a path parameter as
// a UUID and the JSON answer (api/caller/request.h).
using api::Caller;
using api::CallerAndTenant;
using api::NoTenantContext;
using api::PathUuid;
using api::SendJSON;
inline Result<Uuid> ConsortiumID(const http::Ctx& c) { return PathUuid(c, "id", "invalid consortium id"); }

// The caller and the consortium of the path (`:id`); the answer that ends
// the request when either is missing (401 "no tenant context", 400
// "invalid consortium id").
struct CallerIn {
  Caller who;
  Uuid consortium;
};
Result<CallerIn> CallerAndConsortium(const http::Ctx& c);

// 204 with an empty body.
Error NoContent(http::Ctx& c);

// A record read or written: 404 "not found" when it is missing, a server
// failure with `failure` for other errors, else the record.
Error FailRecord(const Error& err, const char* failure);
template <class R>
Error SendRecord(http::Ctx& c, int status, const R& row, const char* failure) {
  if (!row.ok()) return FailRecord(row.error(), failure);
  return SendJSON(c, status, (*row)->ToJson());
}

// The user's role type is "admin" and one of its role assignments is a
// tenant-wide "a" (read from the database: the signed-in record holds none).
Result<bool> IsPlatformAdmin(const Context& ctx, const Services& s, const data::User& user);

// Discovery and joining.
Error Discover(http::Ctx& c, const Services& s);
Error JoinRoute(http::Ctx& c, const Services& s);
Error ApproveJoinRequestRoute(http::Ctx& c, const Services& s);
Error SetVisibilityRoute(http::Ctx& c, const Services& s);
Error ListJoinRequestsRoute(http::Ctx& c, const Services& s);
// Consortia.
Error Create(http::Ctx& c, const Services& s);
Error List(http::Ctx& c, const Services& s);
Error Get(http::Ctx& c, const Services& s);
Error Update(http::Ctx& c, const Services& s);
Error DeleteConsortium(http::Ctx& c, const Services& s);
Error RemoveMemberRoute(http::Ctx& c, const Services& s);
// Leaving (two routes).
Error LeaveConsortium(http::Ctx& c, const Services& s);
// Invitations.
Error CreateInviteRoute(http::Ctx& c, const Services& s);
Error ListPendingInvitesRoute(http::Ctx& c, const Services& s);
Error ApproveInviteRoute(http::Ctx& c, const Services& s);
Error RevokeInviteRoute(http::Ctx& c, const Services& s);
Error AcceptInviteRoute(http::Ctx& c, const Services& s);
// Graph schemas.
Error PublishSchema(http::Ctx& c, const Services& s);
Error ImportSchema(http::Ctx& c, const Services& s);
Error ListSchemas(http::Ctx& c, const Services& s);
Error GetSchema(http::Ctx& c, const Services& s);
// Reshare requests.
Error RequestReshare(http::Ctx& c, const Services& s);
// Sharing nodes, undo, retraction and the missed-share summary.
Error ShareNode(http::Ctx& c, const Services& s);
Error RetractSharedNode(http::Ctx& c, const Services& s);
Error UndoPendingShare(http::Ctx& c, const Services& s);
Error GetMissedData(http::Ctx& c, const Services& s);
Error DismissMissedData(http::Ctx& c, const Services& s);
// Share requests waiting on a cluster owner.
Error ListPendingApprovals(http::Ctx& c, const Services& s);
Error ApproveShareRequest(http::Ctx& c, const Services& s);
Error RejectShareRequest(http::Ctx& c, const Services& s);
// Activity and contributions.
Error ListActivityRoute(http::Ctx& c, const Services& s);
Error MyContribution(http::Ctx& c, const Services& s);

}  // namespace nq::consortium
