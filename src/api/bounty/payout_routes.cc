// POST /bounty/:id/payout/: the posting organisation pays the accepted
// researcher's share out to the researcher's connected account. The share is
// reserved off the researcher's tenant first (bounty/payout.h), then
// transferred, then settled; a refused transfer returns it. After a transfer
// nothing local undoes it: a failed settlement becomes a drift row, and the
// reservation it leaves is settled again by the next pass. A payout left
// reserved (an earlier request whose answer never came) is resumed under the
// same key.
#include "api/bounty/routes.h"
#include "api/caller/request.h"
#include "bounty/bounty.h"
#include "bounty/nqx.h"
#include "bounty/payout.h"
#include "bounty/reconcile.h"
#include "bounty/stripeutil/stripeutil.h"
#include "core/linelog.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/audit_log.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

namespace nq::bountyroutes {
namespace payouthandlers {

using OJson = nlohmann::ordered_json;
namespace bt = data::bounty;

// A drift row for a step that failed after the transfer; only logged when
// even the row cannot be stored.
void Drift(const Context& ctx, const data::Client& db, const std::string& transfer, const Uuid& bounty,
           const Uuid& tenant, int64_t share, std::string_view state, const Error& cause) {
  auto row = reconcile::RecordDrift(ctx, db, transfer, bounty, tenant, share, state, cause.Message());
  if (!row.ok()) {
    linelog::Info("[bounty] CRITICAL: payout drift on transfer {} could not be persisted: {}", transfer,
                  row.error().Message());
  }
}

Error Payout(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  if (who->user->RoleType != "operator") return http::Fail(403, "only operators can trigger payouts");
  if (!stripeutil::IsConfigured(s.stripe)) return http::Fail(503, "Stripe is not configured on this server");
  auto id = api::PathUuid(c, "id", "invalid bounty id");
  if (!id.ok()) return id.error();
  const Context& ctx = c.RequestContext();
  nq::MutexLock turn(s.payout_turns->For(*id));
  auto b = s.db->Bounty()
               .Query()
               .Where({bt::ID(*id), bt::Tenant.HasWith({data::tenant::ID(who->tenant->ID)})})
               .Only(ctx);
  if (!b.ok()) {
    if (data::IsNotFound(b.error())) return http::Fail(404, "bounty not found");
    return http::Fail(500, "failed to find bounty", b.error());
  }
  if ((*b)->Status != "closed") {
    return http::Fail(409, "bounty must be closed (accepted) before payout; current status=" + (*b)->Status);
  }
  auto sub = bounty::GetAcceptedSubmission(ctx, *s.db, *id);
  if (!sub.ok()) {
    if (sub.error().Is(bounty::ErrNoAcceptedSubmission())) {
      return http::Fail(409, "no accepted submission for this bounty");
    }
    return http::Fail(500, "failed to load submission", sub.error());
  }
  const data::BountyResponse& won = **sub;
  const bool resumed = payout::IsReserved(won.PayoutReference);
  if (!won.PayoutReference.empty() && !resumed) {
    return http::Fail(409, "submission has already been paid out").With("payout_reference", won.PayoutReference);
  }
  const data::User* researcher = won.Edges.User.get();
  if (!researcher || !researcher->Edges.Tenant) return http::Fail(500, "accepted submission missing researcher or tenant");
  if (researcher->StripeAccountID.empty() || !researcher->StripeAccountReady) {
    return http::Fail(409, "researcher has not completed Stripe onboarding; payout cannot proceed");
  }
  const int64_t share = bounty::HeldEscrowCents(**b) - won.PlatformFeeCents;
  if (share < 1) return http::Fail(409, "researcher share is zero; nothing to pay out");
  const int64_t usd = share / 100;
  if (usd < 1) return http::Fail(409, "payout amount rounds to less than $0.01");
  const Uuid tenant = researcher->Edges.Tenant->ID;
  payout::Faults& faults = s.payout_turns->faults();
  // The share leaves the balance before any money moves, checked and taken
  // in one conditional update.
  if (!resumed) {
    if (Error e = payout::Reserve(ctx, *s.db, won.ID, *id, tenant, share)) {
      if (nqx::AsInsufficientBalance(e)) return http::Fail(409, e.Message());
      if (e.Is(payout::ErrTaken())) {
        auto now = s.db->BountyResponse().Get(ctx, won.ID);
        return http::Fail(409, "submission has already been paid out")
            .With("payout_reference", now.ok() ? (*now)->PayoutReference : std::string());
      }
      return http::Fail(500, "failed to reserve payout", e);
    }
  }
  faults.Hold(payout::Faults::Stage::kBeforeTransfer);
  auto transfer = s.stripe->CreateAnalystPayout(ctx, researcher->StripeAccountID, usd, id->String(), won.ID.String());
  faults.Hold(payout::Faults::Stage::kAfterTransfer);
  // What follows the provider's answer is written whether or not the caller
  // is still there.
  const Context after = Context::Background();
  if (!transfer.ok()) {
    if (payout::Refused(transfer.error())) {
      if (Error e = payout::Return(after, *s.db, won.ID, *id)) {
        linelog::Info("[bounty] ERROR: refused payout of bounty {} could not be returned: {}", id->String(), e.Message());
      }
    } else {
      linelog::Info("[bounty] payout of bounty {} stays reserved: {}", id->String(), transfer.error().Message());
    }
    return http::Fail(500, "stripe transfer failed: " + transfer.error().Message());
  }
  const std::string& tr = *transfer;
  if (Error e = payout::Settle(after, *s.db, won.ID, *id, tr, &faults)) {
    linelog::Info("[bounty] ERROR: Stripe transfer {} succeeded but payout_reference persist failed for submission {}: {}",
                  tr, won.ID.String(), e.Message());
    Drift(after, *s.db, tr, *id, tenant, share, reconcile::kPersistFailed, e);
  }
  // The transfer with its debit and reference.
  auto audit = s.db->AuditLog().Create();
  audit.SetAction("payout")
      .SetResourceType("submission")
      .SetResourceID(won.ID)
      .SetActorID(who->user->ID)
      .SetTenantID(who->tenant->ID)
      .SetPayload(nlohmann::json{{"bounty_id", id->String()},
                                 {"transfer_id", tr},
                                 {"analyst_nqx_cents", share},
                                 {"analyst_usd_cents", usd},
                                 {"researcher_tenant_id", tenant.String()}}
                      .dump())
      .SetLedgerTxID(0);
  if (Error e = audit.Exec(after)) linelog::Info("[bounty] WARN: payout {} saved but AuditLog write failed: {}", tr, e.Message());
  return api::SendJSON(c, 200,
                       OJson{{"submission_id", won.ID.String()},
                             {"bounty_id", id->String()},
                             {"payout_reference", tr},
                             {"analyst_nqx_cents", share},
                             {"analyst_usd_cents", usd},
                             {"platform_fee_cents", won.PlatformFeeCents}});
}

}  // namespace payouthandlers
}  // namespace nq::bountyroutes

namespace nq::bountyroutes {

void RegisterPayoutRoute(http::Router& api, const Services& s) {
  api.Post("/bounty/:id/payout/", http::Bind(payouthandlers::Payout, s));
}

}  // namespace nq::bountyroutes
