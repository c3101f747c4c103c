// The download gate of an insight's share graphic and the share requests it
// queues: the tenant's list, one request, withdrawing one's own, and the
// consortium administrators' approval and rejection.
#include "api/caller/request.h"
#include "api/insight/handlers.h"
#include "api/insight/routes.h"

#include "core/reqbody.h"
#include "core/services.h"
#include "data/errors.h"
#include "data/gen/insight.h"
#include "data/gen/insight_share_request.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "insight/share_requests.h"
#include "midware/auth.h"

namespace nq::insight::rest {

namespace {

using OJson = nlohmann::ordered_json;
namespace si = sharedinsight;

// Runs the download gate for an insight's share graphic and the requests that wait for approval.
// DownloadShareGraphic asks the service for a decision; when approval is needed, the answer
// carries a request id. Tenants list and read their requests, the requester withdraws one, and
// consortium administrators approve or reject. Withdraw, approve and reject share DecisionFail for
// their errors, and what has no fixed answer ends in Failed as a 500.
struct RejectInput {
  std::string reason;
};
NQ_BODY(RejectInput, NQ_FIELD(reason))

// Any other failure of these routes: 500 with the route's own text, a
// database that cannot be reached included.
Error Failed(const char* text, const Error& e) { return http::ServerFail(text, WithKind(ErrorKind::kInternal, e)); }

// A decision's failure: the three fixed conditions, else `text` (500).
Error DecisionFail(const Error& e, const char* text, bool expired_is_gone) {
  if (e.Is(si::ErrApprovalNotFound())) return http::Fail(404, "not found");
  if (e.Is(si::ErrApprovalAlreadyDecided())) return http::Fail(409, "already decided");
  // Only approval passes true: an expired request then answers 410. For withdrawing and rejecting,
  // the same error falls through to the 500 with `text`.
  if (expired_is_gone && e.Is(si::ErrApprovalExpired())) return http::Fail(410, "expired");
  return Failed(text, e);
}

Error ListShareRequests(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  const std::string target = c.Query("target");
  // An empty target is valid and goes on to ListPending as it is; a value other than the two names
  // is refused, so a typing slip does not look like an empty list.
  if (!target.empty() && target != "ferv" && target != "export") return http::Fail(400, "invalid target");
  // Only the exact value "1" asks for the count; "true" gets the full list.
  const bool count_only = c.Query("count_only") == "1";
  auto rows = si::ListPending(c.RequestContext(), *s.db, target, who->tenant->ID);
  if (!rows.ok()) return Failed(count_only ? "failed to count" : "failed to list", rows.error());
  const auto count = static_cast<int64_t>(rows->size());
  // The rows are loaded in both modes and counted from the same result, so the number here agrees
  // with the length of the full list.
  if (count_only) return api::SendJSON(c, 200, OJson{{"count", count}});
  OJson list = OJson::array();
  for (const auto& r : *rows) list.push_back(r->ToJSON());
  return api::SendJSON(c, 200, OJson{{"requests", std::move(list)}, {"count", count}});
}

Error GetShareRequest(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid request id");
  if (!id.ok()) return id.error();
  // The tenant goes into the lookup itself, so a request that is not the tenant's own has no
  // separate answer that would reveal it.
  auto r = si::LoadOwnRequest(c.RequestContext(), *s.db, *id, who->tenant->ID);
  if (!r.ok()) {
    if (r.error().Is(si::ErrApprovalNotFound())) return http::Fail(404, "not found");
    return Failed("failed to load", r.error());
  }
  return api::SendJSON(c, 200, (*r)->ToJSON());
}

Error WithdrawShareRequest(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid request id");
  if (!id.ok()) return id.error();
  // Keyed by the user, not the tenant: withdrawing is for the person who made the request, and
  // colleagues in the same tenant are not enough.
  if (Error e = si::Withdraw(c.RequestContext(), *s.db, *id, who->user->ID)) {
    return DecisionFail(e, "failed to withdraw", false);
  }
  return api::SendJSON(c, 200, OJson{{"status", "withdrawn"}, {"approval_id", id->String()}});
}

Error ApproveShareRequest(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid request id");
  if (!id.ok()) return id.error();
  // The handler checks no role itself. It relies on the administrator guard in its registration,
  // so any other route bound to it needs that guard too.
  auto r = si::Approve(c.RequestContext(), *s.db, *id, who->tenant->ID, who->user->ID);
  if (!r.ok()) return DecisionFail(r.error(), "failed to approve", true);
  return api::SendJSON(c, 200,
                       OJson{{"status", "approved"}, {"approval_id", (*r)->ID.String()},
                             {"approved_by", who->user->ID.String()}});
}

Error RejectShareRequest(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid request id");
  if (!id.ok()) return id.error();
  RejectInput in;
  // The parse error's own text: the unknown-field sentence for a key not allowed.
  if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message());
  // The reason is optional: without a body it stays empty, is passed on like that and is echoed as
  // "" in the answer.
  auto r = si::Reject(c.RequestContext(), *s.db, in.reason, *id, who->tenant->ID, who->user->ID);
  if (!r.ok()) return DecisionFail(r.error(), "failed to reject", false);
  return api::SendJSON(c, 200,
                       OJson{{"status", "rejected"}, {"approval_id", (*r)->ID.String()}, {"reason", in.reason}});
}

}  // namespace

Error DownloadShareGraphic(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid insight id");
  if (!id.ok()) return id.error();
  auto got = si::RequestDownload(c.RequestContext(), *s.db, who->tenant->ID, who->user->ID, *id);
  if (!got.ok()) {
    if (got.error().Is(si::ErrInsightNotFound())) return http::Fail(404, "not found");
    return Failed("failed to authorize download", got.error());
  }
  // The three decisions have their own status codes, 200, 202 and 403, and the "decision" field
  // repeats them in words. There is no default case, so a compiler that warns about switches can
  // point out a newly added decision.
  switch (got->decision) {
    case si::Decision::kAllow:
      return api::SendJSON(c, 200,
                           OJson{{"decision", "allow"},
                                 {"insight",
                                  {{"id", got->insight->ID.String()},
                                   {"title", got->insight->Title},
                                   {"tlp", got->insight->TLP}}}});
    case si::Decision::kRequiresApproval:
      // 202 because nothing is released yet: the client gets the id of the share request instead
      // of the insight's details.
      return api::SendJSON(c, 202,
                           OJson{{"decision", "requires_approval"}, {"share_request_id", got->approval_id.String()}});
    case si::Decision::kDenied:
      // Sent as a normal JSON body and not through http::Fail, so a refusal has the same
      // "decision" key as the other two outcomes.
      return api::SendJSON(c, 403, OJson{{"decision", "denied"}, {"reason", got->reason}});
  }
  // Reached only if the service returns a value outside the three cases; it answers 500 and so
  // never lets a download through by default.
  return Failed("unexpected policy decision", NewError("no such decision"));
}

void RegisterShareRequestRoutes(http::Router& api, const Services& s) {
  using http::Bind;
  api.Get("/insight-share-request/", Bind(ListShareRequests, s));
  api.Get("/insight-share-request/:id/", Bind(GetShareRequest, s));
  api.Post("/insight-share-request/:id/withdraw/", Bind(WithdrawShareRequest, s));
}

void RegisterShareRequestApprovalRoutes(http::Router& api, const Services& s) {
  using http::Bind;
  // The guard stands before the handler, so a caller it turns away never reaches the approval
  // code. These two routes are kept apart from the tenant's own so that they can be registered
  // separately.
  api.Post("/insight-share-request/:id/approve/", midware::EnforceConsortiumAdmin(), Bind(ApproveShareRequest, s));
  api.Post("/insight-share-request/:id/reject/", midware::EnforceConsortiumAdmin(), Bind(RejectShareRequest, s));
}

}  // namespace nq::insight::rest
