// Discovery and joining: the discovery list, joining, the owner's join
// requests and their approval, and the change of visibility.
#include "api/consortium/handlers.h"
#include "consortium/discovery.h"
#include "consortium/membership.h"
#include "consortium/remote_invites.h"

#include "accounts/org/grants.h"
#include "core/reqbody.h"
#include "core/settings.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

namespace nq::consortium {
namespace {

// These handlers resolve the caller first, call the consortium service with the database and turn
// its errors into HTTP answers. Discover needs a caller only, while the others also take the
// consortium from the path through CallerAndConsortium. Approving a join, listing join requests
// and changing visibility must pass RequireOwnerOf before the service or the transaction runs. A
// change of visibility goes further: some values also need IsPlatformAdmin, and the new value is
// saved in one transaction with a queued directory sync, which is sent only after that transaction
// has succeeded.
struct VisibilityInput {
  std::string visibility;
};
NQ_BODY_FIELDS(VisibilityInput, visibility)

// The caller's tenant owns the consortium: a failed test 500, a stranger 403
// with `refusal`.
Error RequireOwnerOf(const Context& ctx, const Services& s, const CallerIn& in, const char* refusal) {
  // Ownership is tested on the caller's tenant, not on the user, so every user of the owning
  // tenant passes here; a role is demanded separately, as by the administrator guard on the
  // approval route. An empty Error means the caller may go on.
  auto owns = CheckOwnership(ctx, *s.db, in.consortium, in.who.tenant->ID);
  if (!owns.ok()) return http::ServerFail("failed to verify ownership", owns.error());
  if (!*owns) return http::Fail(403, refusal);
  return Error();
}

}  // namespace

Result<bool> IsPlatformAdmin(const Context& ctx, const Services& s, const data::User& user) {
  // Both tests must hold. The role type is compared first, so a user of another type is answered
  // without a query.
  if (user.RoleType != "admin") return false;
  // Read from the database: a session's cached record may predate a change.
  auto grants = accounts::LoadGrants(ctx, *s.db, user.ID);
  // A failed load is passed on as an error and not as false, so that SetVisibilityRoute answers
  // 500 instead of telling a real admin 403.
  if (!grants.ok()) return grants.error();
  return accounts::IsAdmin(*grants);
}

Error Discover(http::Ctx& c, const Services& s) {
  if (!CallerAndTenant(c)) return NoTenantContext();
  const Federation fed = Federation::Of(s);
  auto rows = consortium::Discover(c.RequestContext(), *s.db, *fed.directory, fed.broker);
  if (!rows.ok()) return http::ServerFail("failed to list consortiums", rows.error());
  // Made an array explicitly because a default JSON value is null: with no rows the client still
  // receives [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) out.push_back(ToJSON(r));
  return SendJSON(c, 200, out);
}

Error JoinRoute(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  auto joined = Join(c.RequestContext(), *s.db, in->consortium, in->who.tenant->ID, in->who.user->ID);
  if (!joined.ok()) {
    // The order matters: errors of the two membership steps are matched before the not-found test,
    // so whatever they carry is answered 500, and 404 is left for a consortium that could not be
    // loaded.
    const Error& e = joined.error();
    if (e == ErrInviteOnly()) return http::Fail(403, e.Message());
    if (e.Is(ErrCheckingMembership())) return http::ServerFail("failed to check membership", e);
    if (e.Is(ErrRecordingMembership())) return http::ServerFail("failed to record membership", e);
    if (data::IsNotFound(e)) return http::Fail(404, "consortium not found");
    return http::ServerFail("failed to load consortium", e);
  }
  // 200 means the membership is active at once; 202 means it was recorded but is not active yet.
  // The body is the membership in both cases.
  return SendJSON(c, joined->active ? 200 : 202, joined->membership->ToJson());
}

Error ApproveJoinRequestRoute(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  auto mid = PathUuid(c, "mid", "invalid membership id");
  if (!mid.ok()) return mid.error();
  const Context& ctx = c.RequestContext();
  // Ownership is settled before the membership is looked at, so a stranger gets the same 403
  // whether or not the membership id exists.
  if (Error e = RequireOwnerOf(ctx, s, *in, "only the consortium owner can approve join requests")) return e;
  auto m = ApproveJoinRequest(ctx, *s.db, in->consortium, *mid);
  if (!m.ok()) {
    if (m.error() == ErrMembershipNotFound()) return http::Fail(404, "membership not found");
    if (m.error() == ErrMembershipAlreadyActive()) return http::Fail(400, "membership is already active");
    return http::ServerFail("failed to approve membership", m.error());
  }
  return SendJSON(c, 200, (*m)->ToJson());
}

Error SetVisibilityRoute(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  const Context& ctx = c.RequestContext();
  if (Error e = RequireOwnerOf(ctx, s, *in, "only the consortium owner can change visibility")) return e;
  VisibilityInput body;
  // The body is read after the ownership test, so a caller from another tenant gets 403 even with
  // a malformed body.
  if (Error e = reqbody::Parse(c, body)) return http::BadRequest(e);
  if (!IsVisibility(body.visibility)) {
    return http::Fail(400, "visibility must be one of: private, public, public_auto_join");
  }
  // Being the owner is enough for a value that IsPublic rejects; the others also need a platform
  // admin. The test runs on the requested value alone, so sending a public value again needs the
  // admin too.
  if (IsPublic(body.visibility)) {
    auto admin = IsPlatformAdmin(ctx, s, *in->who.user);
    if (!admin.ok()) return http::ServerFail("failed to update visibility", admin.error());
    if (!*admin) return http::Fail(403, "only platform admins can promote a consortium to public visibility");
  }
  const Federation fed = Federation::Of(s);
  // Without settings the public URL is empty and the change still goes ahead.
  const std::string public_url = s.settings ? s.settings->host.PublicURL() : std::string();
  const Uuid origin = in->who.tenant->ID;
  // The change and the directory's delivery commit together.
  std::shared_ptr<data::Consortium> updated;
  // Filled inside the transaction and read after it, like the record above: the detached send
  // needs the id of the queued sync.
  Uuid sync;
  // An error returned from the lambda fails the whole transaction, so a sync that cannot be queued
  // also undoes the new visibility.
  Error changed = data::WithTx(*s.db, ctx, [&](data::Tx& tx) -> Error {
    auto row = tx.Consortium().UpdateOneID(in->consortium).SetVisibility(body.visibility).Save(ctx);
    if (!row.ok()) return row.error();
    updated = *row;
    auto queued = QueueDirectorySync(ctx, fed, tx.GetClient(), *updated, origin, public_url);
    if (!queued.ok()) return queued.error();
    sync = *queued;
    return Error();
  });
  if (changed) {
    if (data::IsNotFound(changed)) return http::Fail(404, "consortium not found");
    return http::ServerFail("failed to update visibility", changed);
  }
  // Started only after the commit, so the task finds the queued sync in place. It captures copies
  // and uses its own context, because it may outlive this handler and its request. The answer
  // below does not depend on how the send ends.
  RunDetached(fed, "consortium directory sync", std::chrono::seconds(20),
              [fed, sync, id = updated->ID](const Context& task) { SendDirectorySync(task, fed, sync, id); });
  return SendJSON(c, 200, updated->ToJson());
}

Error ListJoinRequestsRoute(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  const Context& ctx = c.RequestContext();
  if (Error e = RequireOwnerOf(ctx, s, *in, "only the consortium owner can view join requests")) return e;
  auto rows = ListJoinRequests(ctx, *s.db, in->consortium);
  if (!rows.ok()) return http::ServerFail("failed to list join requests", rows.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) out.push_back(r->ToJson());
  return SendJSON(c, 200, out);
}

}  // namespace nq::consortium
