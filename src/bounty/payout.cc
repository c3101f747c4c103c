/*
 * Takes a payout through reservation, transfer and settlement, so that one cut short can be picked
 * up again. Reserve marks the submission with a key built from the bounty and debits the tenant;
 * Settle then replaces the key with the transfer's reference on both the submission and the debit
 * row, while Return clears the mark and credits the tenant back. SettleReserved looks for
 * submissions still holding a key, asks the provider again and settles, returns or leaves each.
 * The submission's payout reference is the shared state: empty, a key, or a transfer's reference.
 */
#include "bounty/payout.h"

#include "bounty/bounty.h"
#include "bounty/nqx.h"
#include "bounty/stripeutil/stripeutil.h"
#include "core/linelog.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/nqx_transaction.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <vector>

namespace nq::payout {
namespace {

namespace br = data::bountyresponse;
namespace nt = data::nqxtransaction;

// This prefix alone tells a reservation from a transfer's reference, both in IsReserved and in
// SettleReserved's query. Changing it would leave reservations already stored unrecognised.
constexpr std::string_view kKeyPrefix = "bounty-payout-";

// The debit row of a reserved payout, with its tenant.
template <class Db>
Result<std::shared_ptr<data::NQXTransaction>> ReservedDebit(const Context& ctx, const Db& db, const std::string& key) {
  // The reference must equal the key exactly, so the debit of a returned attempt, renamed by
  // Return, is not picked up. The tenant is loaded along with the row because Return needs its ID
  // for the credit.
  return db.NQXTransaction()
      .Query()
      .Where({nt::RefID(key), nt::Reason.EQ(std::string(nqx::kStripePayout)), nt::Direction.EQ("debit")})
      .With(nt::Tenant)
      .Only(ctx);
}

}  // namespace

// Depends on the bounty alone, so Reserve, Settle, Return and a later SettleReserved all arrive at
// the same key without passing it around.
std::string KeyOf(const Uuid& bounty) { return std::string(kKeyPrefix) + bounty.String(); }

bool IsReserved(std::string_view reference) { return reference.starts_with(kKeyPrefix); }

const Error& ErrTaken() {
  static const Error e = NewError(ErrorKind::kConflict, "submission has already been paid out");
  return e;
}

Error Reserve(const Context& ctx, const data::Client& db, const Uuid& submission, const Uuid& bounty,
              const Uuid& tenant, int64_t share) {
  const std::string key = KeyOf(bounty);
  auto done = bounty::InTx<bool>(ctx, db, [&](data::Tx& tx) -> Result<bool> {
    // The empty reference in the condition is the claim itself: of two requests for one
    // submission, the first fills it and the second matches no row and gets ErrTaken before any
    // debit.
    auto marked = tx.BountyResponse()
                      .Update()
                      .Where({br::ID(submission), br::PayoutReference.EQ("")})
                      .SetPayoutReference(key)
                      .Save(ctx);
    if (!marked.ok()) return Wrap(marked.error(), "reserve payout: ");
    if (*marked == 0) return ErrTaken();
    // `share` is in cents and must be positive, or DebitTx refuses it. Its error goes back without
    // a prefix, so the insufficient balance message reaches the caller as written.
    auto debit = nqx::DebitTx(ctx, tx, tenant, share, nqx::kStripePayout, key);
    if (!debit.ok()) return debit.error();
    return true;
  });
  return done.ok() ? Error() : done.error();
}

Error Settle(const Context& ctx, const data::Client& db, const Uuid& submission, const Uuid& bounty,
             std::string_view transfer, Faults* faults) {
  // `faults` may be null. An armed fault returns before any write, so the reservation stays as it
  // was.
  if (faults && faults->TakeSettle()) return NewError(ErrorKind::kInternal, "settle failed: armed by the test");
  const std::string key = KeyOf(bounty), tr(transfer);
  auto done = bounty::InTx<bool>(ctx, db, [&](data::Tx& tx) -> Result<bool> {
    // Accepts the reservation key or an empty reference, but never overwrites a different
    // transfer's reference.
    auto marked = tx.BountyResponse()
                      .Update()
                      .Where({br::ID(submission), br::PayoutReference.In({key, std::string()})})
                      .SetPayoutReference(tr)
                      .Save(ctx);
    if (!marked.ok()) return Wrap(marked.error(), "persist payout reference: ");
    if (*marked == 0) {
      auto cur = tx.BountyResponse().Get(ctx, submission);
      if (!cur.ok()) return Wrap(cur.error(), "load submission: ");
      // A repeated call with the same transfer succeeds without writing anything, so settling
      // twice does no harm; any other reference is a conflict.
      if ((*cur)->PayoutReference == tr) return true;
      return Errorf(ErrorKind::kConflict, "submission already holds payout reference {}", (*cur)->PayoutReference);
    }
    // The debit row takes the transfer's reference in the same callback as the submission, and
    // ReservedDebit no longer finds it under the key.
    auto booked = tx.NQXTransaction()
                      .Update()
                      .Where({nt::RefID(key), nt::Reason.EQ(std::string(nqx::kStripePayout)), nt::Direction.EQ("debit")})
                      .SetRefID(tr)
                      .Save(ctx);
    if (!booked.ok()) return Wrap(booked.error(), "reference payout debit: ");
    return true;
  });
  return done.ok() ? Error() : done.error();
}

Error Return(const Context& ctx, const data::Client& db, const Uuid& submission, const Uuid& bounty) {
  const std::string key = KeyOf(bounty);
  auto done = bounty::InTx<bool>(ctx, db, [&](data::Tx& tx) -> Result<bool> {
    // Clearing only a reference that still equals the key lets one call through; a later one
    // matches no row.
    auto cleared = tx.BountyResponse()
                       .Update()
                       .Where({br::ID(submission), br::PayoutReference.EQ(key)})
                       .SetPayoutReference("")
                       .Save(ctx);
    if (!cleared.ok()) return Wrap(cleared.error(), "clear payout reservation: ");
    // Nothing is reserved any more, so no credit is made. The false is not an error: Return still
    // reports success, and the tenant is not credited twice.
    if (*cleared == 0) return false;
    auto debit = ReservedDebit(ctx, tx, key);
    if (!debit.ok()) return Wrap(debit.error(), "load payout debit: ");
    if (!(*debit)->Edges.Tenant) return Wrap(data::MakeNotFound("tenant"), "load payout debit: ");
    // The refused attempt's pair keeps a reference of its own, so that the
    // key is free for a later payout of the bounty.
    const std::string ref = key + "/" + (*debit)->ID.String();
    auto moved = tx.NQXTransaction().UpdateOneID((*debit)->ID).SetRefID(ref).Exec(ctx);
    if (moved) return Wrap(moved, "reference refused payout debit: ");
    // Amount and tenant come from the debit row itself, so the pair cancels out: a debit of 5000
    // is matched by a credit of 5000 under the same reference.
    auto back = nqx::CreditTx(ctx, tx, (*debit)->Edges.Tenant->ID, (*debit)->Amount, nqx::kStripePayoutReturn, ref);
    if (!back.ok()) return Wrap(back.error(), "return payout debit: ");
    return true;
  });
  return done.ok() ? Error() : done.error();
}

// True only when the answer settles that the payout was refused, since SettleReserved then gives
// the money back. An error that is not an ApiError leaves the outcome open and yields false.
bool Refused(const Error& transfer) {
  const auto* api = transfer.As<stripeutil::ApiError>();
  if (!api || api->type() == "idempotency_error") return false;
  // A bad request, a declined one or an unknown destination: the provider
  // keeps that answer for the key. An authentication failure, a conflict with
  // a request under way, a rate limit or a failure on its side say nothing
  // about what the key did before.
  return api->status() == 400 || api->status() == 402 || api->status() == 404;
}

// The count covers payouts returned to the tenant as well as those settled; skipped or failed ones
// are left out.
Result<int> SettleReserved(const Context& ctx, const data::Client& db, const stripeutil::Client& stripe, Turns& turns) {
  auto rows = db.BountyResponse()
                  .Query()
                  .Where(br::PayoutReference.HasPrefix(std::string(kKeyPrefix)))
                  .With(br::Bounty)
                  .With(br::User)
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "list reserved payouts: ");
  int settled = 0;
  for (const auto& sub : *rows) {
    // Cancellation is checked between payouts, and the count reached so far is still returned.
    if (ctx.Done()) break;
    if (!sub->Edges.Bounty) continue;
    const Uuid bounty = sub->Edges.Bounty->ID;
    const std::string key = KeyOf(bounty);
    // Held to the end of this iteration, so the fresh read, the provider call and the write that
    // follows all happen within one turn for the bounty.
    nq::MutexLock turn(turns.For(bounty));
    // Settled meanwhile by a payout request of this bounty.
    auto cur = db.BountyResponse().Get(ctx, sub->ID);
    if (!cur.ok() || (*cur)->PayoutReference != key) continue;
    auto debit = ReservedDebit(ctx, db, key);
    if (!debit.ok()) {
      linelog::Info("[bounty] ERROR: reserved payout of bounty {} has no debit: {}", bounty.String(),
                    debit.error().Message());
      continue;
    }
    const std::string dest = sub->Edges.User ? sub->Edges.User->StripeAccountID : std::string();
    // The amount is taken from the reserved debit, not worked out anew, so a retry is based on
    // what the tenant was charged.
    auto transfer = stripe.CreateAnalystPayout(ctx, dest, (*debit)->Amount / 100, bounty.String(), sub->ID.String());
    Error e;
    if (transfer.ok()) {
      e = Settle(ctx, db, sub->ID, bounty, *transfer);
    } else if (Refused(transfer.error())) {
      e = Return(ctx, db, sub->ID, bounty);
    } else {
      // The transfer may or may not have gone through. Crediting the tenant now could pay the
      // money out twice, so the reservation is kept for another run.
      linelog::Info("[bounty] payout of bounty {} stays reserved: {}", bounty.String(), transfer.error().Message());
      continue;
    }
    // A failure here is logged and the loop goes on, so one payout does not hold up the others.
    if (e) {
      linelog::Info("[bounty] ERROR: reserved payout of bounty {} could not be settled: {}", bounty.String(),
                    e.Message());
      continue;
    }
    ++settled;
  }
  return settled;
}

}  // namespace nq::payout
