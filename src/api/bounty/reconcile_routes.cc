// The platform administrator's payout drift rows: GET /admin/billing/reconciliation/
// (open count), GET .../list/ and POST .../:id/resolve/; and the retry worker's pass
// with its threshold alert mail.
#include "api/bounty/routes.h"
#include "api/caller/request.h"
#include "bounty/reconcile.h"
#include "core/linelog.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/bounty.h"
#include "data/gen/payout_reconciliation.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"

#include <charconv>
#include <map>

namespace nq::bountyroutes {
namespace reconcilehandlers {
namespace {

using OJson = nlohmann::ordered_json;

// The body of a resolve request. ResolveRow parses it only when there is one, so `note` stays
// empty for a request without a body.
struct ResolveInput {
  std::string note;
};
NQ_BODY_FIELDS(ResolveInput, note)

std::string Stamp(const Time& t) { return t.UTC().Truncate(1000000000).RFC3339(); }

// Ids of related records come from the row's edges, so the caller has to hand in a row with them
// loaded. A missing bounty edge still yields "bounty_id" as an empty string, while a missing
// tenant or resolver drops its key altogether; a client must expect both forms.
OJson RowAnswer(const data::PayoutReconciliation& r) {
  OJson j{{"id", r.ID.String()},
          {"stripe_transfer_id", r.StripeTransferID},
          {"bounty_id", r.Edges.Bounty ? r.Edges.Bounty->ID.String() : std::string()}};
  if (r.Edges.Tenant) j["tenant_id"] = r.Edges.Tenant->ID.String();
  j["expected_debit"] = r.ExpectedDebit;
  j["observed_state"] = r.ObservedState;
  if (!r.ErrorDetail.empty()) j["error_detail"] = r.ErrorDetail;
  j["retry_count"] = r.RetryCount;
  if (r.LastRetryAt) j["last_retry_at"] = Stamp(*r.LastRetryAt);
  if (!r.LastRetryError.empty()) j["last_retry_error"] = r.LastRetryError;
  j["created_at"] = Stamp(r.CreatedAt);
  if (r.ResolvedAt) j["resolved_at"] = Stamp(*r.ResolvedAt);
  if (r.Edges.ResolvedBy) j["resolved_by"] = r.Edges.ResolvedBy->ID.String();
  return j;
}

Error OpenCount(http::Ctx& c, const Services& s) {
  auto n = reconcile::OpenCount(c.RequestContext(), *s.db);
  if (!n.ok()) return http::Fail(500, "failed to count payout reconciliation rows", n.error());
  return api::SendJSON(c, 200, OJson{{"open", *n}});
}

Error ListRows(http::Ctx& c, const Services& s) {
  // Any value other than the exact "all" falls back to the open rows, so a mistyped status is not
  // an error.
  const std::string status = c.Query("status") == "all" ? "all" : "open";
  int limit = 100;
  const std::string text = c.Query("limit");
  int v = 0;
  // The number must fill the whole text. "20x" stops at the x and keeps 100, as do "0" and "-5"
  // through the `v > 0` test. A number too large for int leaves `v` at 0 and also keeps 100, while
  // "900" is read and cut to 500.
  if (!text.empty() && std::from_chars(text.data(), text.data() + text.size(), v).ptr == text.data() + text.size() &&
      v > 0) {
    limit = std::min(v, 500);
  }
  auto page = reconcile::List(c.RequestContext(), *s.db, status, limit);
  if (!page.ok()) return http::Fail(500, "failed to list payout reconciliation rows", page.error());
  OJson items = OJson::array();
  for (const auto& r : page->rows) items.push_back(RowAnswer(*r));
  return api::SendJSON(c, 200, OJson{{"items", std::move(items)}, {"total", page->total}});
}

Error ResolveRow(http::Ctx& c, const Services& s) {
  // Both the local and the pointer it holds are tested, because the user's ID is recorded below as
  // the one who resolved the row.
  const auto* user = c.Locals(accounts::kUserLocal);
  if (!user || !*user) return http::Fail(401, "not authenticated");
  auto id = api::PathUuid(c, "id", "invalid reconciliation id");
  if (!id.ok()) return id.error();
  ResolveInput in;
  if (!c.Body().empty()) {
    if (Error e = reqbody::Parse(c, in)) return http::Fail(400, e.Message(), e);
  }
  const Context& ctx = c.RequestContext();
  // A second resolve of the same row ends in 409 and leaves this handler without an answer row; an
  // unknown id ends in 404.
  auto done = reconcile::ResolveBy(ctx, *s.db, in.note, *id, (*user)->ID);
  if (!done.ok()) {
    if (done.error().Is(reconcile::ErrAlreadyResolved())) return http::Fail(409, "row already resolved");
    if (data::IsNotFound(done.error())) return http::Fail(404, "reconciliation row not found");
    return http::Fail(500, "failed to resolve reconciliation row", done.error());
  }
  // The row is resolved by this point, so a failed second read must not turn the request into an
  // error. The answer then falls back to the row ResolveBy returned, and RowAnswer copes with
  // edges it lacks.
  auto full = reconcile::GetWithEdges(ctx, *s.db, *id);
  return api::SendJSON(c, 200, RowAnswer(full.ok() ? **full : **done));
}

}  // namespace
}  // namespace reconcilehandlers

void RegisterReconciliationRoutes(http::Router& admin, const Services& s) {
  admin.Get("/billing/reconciliation/", http::Bind(reconcilehandlers::OpenCount, s));
  admin.Get("/billing/reconciliation/list/", http::Bind(reconcilehandlers::ListRows, s));
  admin.Post("/billing/reconciliation/:id/resolve/", http::Bind(reconcilehandlers::ResolveRow, s));
}

}  // namespace nq::bountyroutes
