/*
 * Posts a consortium's bounty together with its escrow, and later closes it while approving one
 * detection and paying that escrow out. Both operations run inside InTx, so an error returned from
 * the lambda, a refusal included, undoes the ledger and status writes made before it. The amount
 * taken at posting is stored on the bounty, and HeldEscrowCents reads it back at approval.
 */
#include "bounty/consortium_bounty.h"

#include "bounty/nqx.h"
#include "data/client.h"
#include "data/gen/bounty.h"
#include "data/gen/detection.h"

namespace nq::bounty {
namespace {

namespace bt = data::bounty;
namespace dt = data::detection;

}  // namespace

Result<int64_t> ConsortiumEscrowCents(double reward_nqx) { return nqx::CentsOfNQX(reward_nqx, "reward_nqx"); }

Result<BountyPtr> PostConsortiumBounty(const Context& ctx, const data::Client& db, const ConsortiumBountyInput& in) {
  // A reward the ledger cannot hold is refused before anything is written,
  // rather than advertised with no escrow behind it.
  auto cents = ConsortiumEscrowCents(in.reward_nqx);
  if (!cents.ok()) return cents.error();
  const int64_t escrow = *cents;
  const Uuid id = Uuid::New();
  return InTx<BountyPtr>(ctx, db, [&](data::Tx& tx) -> Result<BountyPtr> {
    // An escrow of 0 skips the ledger, and the bounty is still posted.
    if (escrow > 0) {
      auto debit = nqx::DebitTx(ctx, tx, in.tenant, escrow, nqx::kBountyEscrow, "");
      if (!debit.ok()) {
        // Passed on without a prefix, so a short balance keeps its own message; other ledger
        // failures name the step.
        if (nqx::AsInsufficientBalance(debit.error())) return debit.error();
        return Wrap(debit.error(), "reserving bounty escrow: ");
      }
    }
    // The escrow column is a double but holds whole cents: a reward of 12.345 is stored as 1234.0
    // there, while the reward itself stays 12.345. The zero awarded time stands until an approval
    // sets it.
    auto b = tx.Bounty()
                 .Create()
                 .SetID(id)
                 .SetTitle(in.title)
                 .SetDescription(in.description)
                 .SetArtifactType(in.artifact_type)
                 .SetIndicatorType(in.artifact_type)
                 .SetConsortiumID(in.consortium)
                 .SetRewardAmount(in.reward_nqx)
                 .SetEscrowNQX(static_cast<double>(escrow))
                 .SetCurrency("NQX")
                 .SetVisibility("consortium")
                 .SetTLP(in.tlp)
                 .SetStatus("open")
                 .SetDeadline(in.deadline)
                 .SetAwardedAt(Time())
                 .SetHighPriority(false)
                 .SetCreatorID(in.creator)
                 .SetTenantID(in.tenant)
                 .Save(ctx);
    if (!b.ok()) return Wrap(b.error(), "creating bounty: ");
    if (Error e = WriteAuditLog(ctx, tx, "create", "consortium_bounty", in.creator, in.tenant, id,
                                {{"status", "open"},
                                 {"consortium_id", in.consortium.String()},
                                 {"escrow_nqx_cents", escrow}})) {
      return e;
    }
    return b;
  });
}

Result<Approval> ApproveConsortiumDetection(const Context& ctx, const data::Client& db, const ApprovalInput& in) {
  return InTx<Approval>(ctx, db, [&](data::Tx& tx) -> Result<Approval> {
    // The close comes first: it takes the bounty's row, and only one of
    // overlapping approvals finds it still open.
    const Time now = Time::Now();
    auto closed = tx.Bounty()
                      .Update()
                      .Where({bt::ID(in.bounty), bt::Status.EQ("open")})
                      .SetStatus("fulfilled")
                      .SetAwardedAt(now)
                      .SetUpdatedAt(now)
                      .Save(ctx);
    if (!closed.ok()) return Wrap(closed.error(), "closing bounty: ");
    if (*closed == 0) return Refuse(409, "bounty already fulfilled or closed");
    // The filter also ties the detection to this bounty, so one filed under another bounty updates
    // no row and gets the same 409. That refusal rolls back the close above, leaving the bounty
    // open for another approval.
    auto approved = tx.Detection()
                        .Update()
                        .Where({dt::ID(in.detection), dt::BountyID.EQ(in.bounty), dt::Status.EQ("pending")})
                        .SetStatus("approved")
                        .SetUpdatedAt(now)
                        .Save(ctx);
    if (!approved.ok()) return Wrap(approved.error(), "approving detection: ");
    if (*approved == 0) return Refuse(409, "detection already approved or rejected");
    // Loaded after the close, which changed the status and times but not the escrow columns, so
    // the held amount is still the one posted.
    auto b = tx.Bounty().Get(ctx, in.bounty);
    if (!b.ok()) return Wrap(b.error(), "loading bounty: ");
    Approval out;
    const int64_t amount = HeldEscrowCents(**b);
    const std::string ref = in.bounty.String();
    std::string reason;
    // When the author belongs to the posting tenant, the same amount goes back to it as a returned
    // escrow instead of a payout, and the note says so. An escrow of 1234 cents gives paid_cents
    // 1234 in either case.
    if (amount > 0 && !in.author_tenant.IsNil()) {
      const bool self = in.author_tenant == in.poster;
      auto credit = nqx::CreditTx(ctx, tx, in.author_tenant, amount, self ? nqx::kEscrowReturn : nqx::kBountyPayout, ref);
      if (!credit.ok()) return Wrap(credit.error(), self ? "returning escrow: " : "paying bounty: ");
      out.paid_cents = amount;
      if (self) out.note = "self-approval: escrow returned";
      reason = self ? nqx::kEscrowReturn : nqx::kBountyPayout;
    }
    if (Error e = WriteAuditLog(ctx, tx, "fulfil", "consortium_bounty", in.user, in.poster, in.bounty,
                                {{"status", "fulfilled"}, {"detection_id", in.detection.String()}})) {
      return e;
    }
    // The approval leaves two audit rows, one for the bounty and this one for the detection. The
    // reason key appears only when a credit was made; otherwise paid_cents is 0.
    nlohmann::json change = {{"status", "approved"}, {"bounty_id", ref}, {"paid_cents", out.paid_cents}};
    if (!reason.empty()) change["reason"] = reason;
    if (Error e = WriteAuditLog(ctx, tx, "approve", "detection", in.user, in.poster, in.detection, change)) return e;
    return out;
  });
}

}  // namespace nq::bounty
