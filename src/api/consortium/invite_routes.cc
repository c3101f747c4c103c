// Creating, listing, approving, revoking and accepting invitations.
#include "api/consortium/handlers.h"
#include "api/caller/org_caller.h"
#include "consortium/service.h"

#include "core/linelog.h"
#include "core/reqbody.h"
#include "core/settings.h"
#include "core/url_mask.h"
#include "data/gen/consortium_invite.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

namespace nq::consortium {
namespace {

// These handlers carry an invitation from creation to membership: the owner's side creates it,
// another tenant accepts it with the token, and the owner's side approves it, while listing and
// revoking act on invitations in between. Each one checks the path and body, then leaves the
// decision to the invitation service, passing the caller's tenant along. Service failures all go
// through InviteErrorResponse, so one error gets the same status on every route.
struct CreateInviteInput {
  std::string passphrase;
};
NQ_BODY_FIELDS(CreateInviteInput, passphrase)

struct AcceptInviteInput {
  // Stays empty when the request has no body, since AcceptInviteRoute parses it as optional; the
  // service then judges the empty passphrase.
  std::string passphrase;
};
NQ_BODY_FIELDS(AcceptInviteInput, passphrase)

// The answer of a failure of the invitation service: the fixed refusals by
// identity, every other error 500 "internal error" with its text in the log
// only (the path masked: it may hold the token).
Error InviteErrorResponse(http::Ctx& c, const Error& err) {
  struct Row {
    const Error& value;
    int status;
  };
  for (const Row& r : {Row{ErrNotOwner(), 403}, Row{ErrInviteNotFoundOrExpired(), 404}, Row{ErrInviteNotFound(), 404},
                       Row{ErrInviteAlreadyAccepted(), 409}, Row{ErrNothingToApprove(), 422},
                       Row{ErrIncorrectPassphrase(), 403}, Row{ErrAlreadyMember(), 409},
                       Row{ErrPassphraseTooLong(), 400}}) {
    if (err == r.value) return http::Fail(r.status, r.value.Message());
  }
  // Both broker failures answer 502, so the error_code field is what lets a client tell a refused
  // broker call from a broker that could not be reached.
  if (err == federation::ErrBrokerUnauthorized()) {
    return http::Fail(502, err.Message()).With("error_code", "broker_unauthorized");
  }
  if (err == federation::ErrBrokerUnreachable()) {
    return http::Fail(502, err.Message()).With("error_code", "broker_unreachable");
  }
  linelog::Error("[invite] unhandled error on {} {}: {}", c.Method(), MaskTokens(c.Path()), err.Message());
  return http::Fail(500, "internal error");
}

// The front end's base for links: its configured URL, else the request's
// scheme and host; without trailing "/".
// Invitation links lead to the front end's public URL when one is set, else
// back to the address the request reached (its port included): a local
// installation's default front-end URL names no port, and a link to it would
// lead nowhere.
std::string FrontendBase(const http::Ctx& c) {
  // The loop below strips every trailing slash, because CreateInviteRoute appends a path that
  // starts with its own: a base ending in two slashes loses both.
  std::string base = accounts::LinkBase(c);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Works on its own copy of the JSON and returns it. Erasing a key that is absent does nothing, so
// a record without a passphrase hash passes through as well.
nlohmann::ordered_json WithoutHashes(nlohmann::ordered_json j) {
  j.erase("token_hash");
  j.erase("passphrase_hash");
  return j;
}

}  // namespace

Error CreateInviteRoute(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  CreateInviteInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  const Federation fed = Federation::Of(s);
  auto made = CreateInvite(c.RequestContext(), fed, *in_path->who.user, in_path->who.tenant->ID, in.passphrase, fed.broker, in_path->consortium);
  if (!made.ok()) return InviteErrorResponse(c, made.error());
  // The answer carries the token itself. For a token "abc", invite_url is the relative path
  // "/consortium/invites/abc/accept/", which AcceptInviteRoute serves, and share_url ends in
  // "/consortium/?invite=abc" on the front end.
  nlohmann::ordered_json out = {{"invite_id", made->invite->ID.String()},
                                {"token", made->token},
                                {"invite_url", "/consortium/invites/" + made->token + "/accept/"},
                                {"share_url", FrontendBase(c) + "/consortium/?invite=" + made->token},
                                {"passphrase_set", !in.passphrase.empty()},
                                {"expires_at", made->invite->ExpiresAt.RFC3339()}};
  // With an empty status both broker fields are left out. A reported registration error does not
  // change the 201: the invitation has been made, and the client learns of the problem from these
  // fields.
  if (!made->broker_status.empty()) {
    out["broker_registration_status"] = made->broker_status;
    if (!made->broker_error.empty()) out["broker_registration_error"] = made->broker_error;
  }
  return SendJSON(c, 201, out);
}

Error ListPendingInvitesRoute(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  // No separate ownership test here: the service receives the caller's tenant, and a refusal such
  // as ErrNotOwner comes back as an error that is mapped to 403.
  auto rows = ListPendingInvites(c.RequestContext(), *s.db, in_path->consortium, in_path->who.tenant->ID);
  if (!rows.ok()) return InviteErrorResponse(c, rows.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) out.push_back(WithoutHashes(r->ToJson()));
  return SendJSON(c, 200, out);
}

Error ApproveInviteRoute(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  auto invite = PathUuid(c, "invite_id", "invalid invite id");
  if (!invite.ok()) return invite.error();
  const Federation fed = Federation::Of(s);
  // The invitation id comes from the path together with the consortium id, and both go to the
  // service. Success yields a membership, which is why the answer is 201 with that record and not
  // the invitation.
  auto m = ApproveInvite(c.RequestContext(), fed, *in_path->who.user, in_path->who.tenant->ID, fed.broker, *invite, in_path->consortium);
  if (!m.ok()) return InviteErrorResponse(c, m.error());
  return SendJSON(c, 201, (*m)->ToJson());
}

Error RevokeInviteRoute(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  auto invite = PathUuid(c, "invite_id", "invalid invite id");
  if (!invite.ok()) return invite.error();
  if (Error e = RevokeInvite(c.RequestContext(), *s.db, *invite, in_path->consortium, in_path->who.tenant->ID)) {
    return InviteErrorResponse(c, e);
  }
  return NoContent(c);
}

Error AcceptInviteRoute(http::Ctx& c, const Services& s) {
  // This route has no consortium in its path, so CallerAndConsortium would not fit; the token
  // alone names the invitation.
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const std::string token(c.Param("token"));
  if (token.empty()) return http::Fail(400, "token is required");
  AcceptInviteInput in;
  if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message(), e);
  const Federation fed = Federation::Of(s);
  auto invite = AcceptInvite(c.RequestContext(), fed, token, in.passphrase, fed.broker, who->tenant->ID);
  if (!invite.ok()) return InviteErrorResponse(c, invite.error());
  // Accepting does not make the tenant a member yet. The returned invite_id is what the owner's
  // side passes to ApproveInviteRoute to finish the admission.
  return SendJSON(c, 200,
                  {{"status", "pending"},
                   {"invite_id", invite->String()},
                   {"message", "Invite accepted and pending owner approval."}});
}

}  // namespace nq::consortium
