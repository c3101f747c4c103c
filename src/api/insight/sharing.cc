// Sharing an insight into a consortium, with the node cascade, and taking it
// out again.
#include "api/caller/request.h"
#include "api/graph/handlers.h"
#include "api/insight/handlers.h"

#include "consortium/peer_outbox.h"
#include "consortium/writer.h"
#include "core/kvlog.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/errors.h"
#include "insight/consortium_share.h"
#include "insight/insight.h"

namespace nq::insight::rest {

namespace {

using OJson = nlohmann::ordered_json;

struct ShareInput {
  std::string consortium_id;
};
NQ_BODY(ShareInput, NQ_FIELD(consortium_id))

// 422 for a TLP:RED insight (the node routes' answer), 400 with a refusal's
// message, 404 "not found", else 500 `text`.
Error ShareFail(const Error& e, const char* text) {
  // Tested first, so a RED insight answers 422 even if the same error would also satisfy one of
  // the tests below.
  if (e.Is(ErrRedNotShared())) return http::Fail(422, e.Message());
  if (auto v = AsValidation(e)) return http::Fail(400, v->message);
  if (data::IsNotFound(e)) return http::Fail(404, "not found");
  return http::ServerFail(text, e);
}

}  // namespace

// Checks the caller, the path id, the body and the consortium id in that order, so a refused
// request returns before either share call runs. Tenant and actor come from the caller, the
// consortium from the body.
Error ShareInsight(http::Ctx& c, const Services& s, const std::string& broker) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid insight id");
  if (!id.ok()) return id.error();
  ShareInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto consortium = Uuid::Parse(in.consortium_id);
  if (!consortium.ok()) return http::Fail(400, "invalid consortium_id");
  const Context& ctx = c.RequestContext();
  const Uuid tenant = who->tenant->ID, actor = who->user->ID;
  OJson out = {{"status", "shared"}};
  if (!s.peer_outbox) {
    // Without the outbox no node can be offered: the insight alone.
    if (Error e = ShareToConsortium(ctx, *s.db, tenant, actor, *id, *consortium)) {
      return ShareFail(e, "failed to share insight");
    }
    // The share above has succeeded by now, so the answer stays 200 with status shared; the
    // skipped nodes show only as cascade_error and in the log.
    const std::string why = "share staging not available";
    kvlog::Error("insight share: node cascade failed",
                 {{"insight", id->String()}, {"consortium", consortium->String()}, {"err", why}});
    out["cascade_error"] = why;
    return api::SendJSON(c, 200, out);
  }
  consortium::Federation fed = consortium::Federation::Of(s);
  // The broker handed to this handler is put in before deps is built from the federation.
  fed.broker = broker;
  const CascadeDeps deps{fed, *s.peer_outbox, who->user->TLP, graph::rest::QueryBoundsOf(s.options)};
  auto cascade = ShareWithCascade(ctx, *s.db, deps, tenant, actor, *id, *consortium);
  // Unlike the branch without an outbox, an error here fails the whole request; cascade is set
  // only from a result that exists.
  if (!cascade.ok()) return ShareFail(cascade.error(), "failed to share insight");
  out["cascade"] = ToJSON(*cascade);
  return api::SendJSON(c, 200, out);
}

// Reads no body: UnshareFromConsortium is given the tenant, the user and the insight id, so the
// caller names no consortium. Errors go through the same mapping as a share, such as 404 for an
// insight not found.
Error UnshareInsight(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid insight id");
  if (!id.ok()) return id.error();
  if (Error e = UnshareFromConsortium(c.RequestContext(), *s.db, who->tenant->ID, who->user->ID, *id)) {
    return ShareFail(e, "failed to unshare insight");
  }
  return api::SendJSON(c, 200, {{"status", "unshared"}});
}

}  // namespace nq::insight::rest
