// Posting, editing, cancelling and accepting: each one transaction that holds
// the balance moves, the status change and the audit row.
#include "bounty/bounty.h"

#include "bounty/nqx.h"
#include "bounty/pricing.h"
#include "core/events.h"
#include "data/client.h"
#include "data/gen/audit_log.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/nqx_transaction.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <algorithm>
#include <cmath>

namespace nq::bounty {
namespace {

namespace bt = data::bounty;
namespace br = data::bountyresponse;

// The match is exact and case-sensitive, so "YARA" is not "yara".
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The platform fee of an escrow: floor(E × min(P, 100) ÷ 100), held in [0, E].
int64_t FeeOf(int64_t escrow, double pct) {
  // Written as a negation so that a NaN percentage gives no fee, as zero and negative ones do.
  if (!(pct > 0)) return 0;
  const double e = static_cast<double>(escrow);
  // An escrow of 4999 at 12.5 percent gives 62487.5, then 624.875, and so a fee of 624. A
  // percentage of 250 counts as 100 and takes the whole escrow.
  const double times = e * std::min(pct, 100.0);
  const double fee = std::floor(times / 100.0);
  // A fee below one cent is dropped: 9 cents at 10 percent is 0.9, so the fee is 0.
  if (!(fee >= 1)) return 0;
  // Doubles cannot hold every integer above 2^53, so a large escrow may round up; the clamp keeps
  // the fee from exceeding the escrow.
  return std::clamp(static_cast<int64_t>(fee), int64_t{0}, escrow);
}

// Credits one tenant and renames the failing step for the caller. The step is recognised by the
// prefix of the ledger's message, and Unwrap drops that prefix before the new one goes on: "load
// tenant: x" becomes "load platform tenant: x" when `load` says so. The two prefixes here must
// match the texts CreditTx produces, or the failure falls through to the general `credit` prefix.
Error Credit(const Context& ctx, data::Tx& tx, const Uuid& tenant, int64_t amount, std::string_view reason,
             const std::string& ref, const char* load, const char* credit, const char* record) {
  auto row = nqx::CreditTx(ctx, tx, tenant, amount, reason, ref);
  if (row.ok()) return Error();
  const std::string text = row.error().Message();
  if (text.rfind("load tenant: ", 0) == 0) return Wrap(row.error().Unwrap(), load);
  if (text.rfind("record transaction: ", 0) == 0) return Wrap(row.error().Unwrap(), record);
  return Wrap(row.error(), credit);
}

}  // namespace

// Maps the answer's status to the error kind used by code that does not know Refusal. A status
// outside the list, such as the 500 for a missing link, has no kind here, but HTTPStatus still
// returns it.
ErrorKind Refusal::Kind() const {
  switch (status_) {
    case 400: return ErrorKind::kInvalidInput;
    case 401: return ErrorKind::kUnauthenticated;
    case 402: return ErrorKind::kUnprocessable;
    case 403: return ErrorKind::kForbidden;
    case 404: return ErrorKind::kNotFound;
    case 409: return ErrorKind::kConflict;
    default: return ErrorKind::kNone;
  }
}

const Refusal* AsRefusal(const Error& e) { return e.As<Refusal>(); }
Error ValidationError(std::string field, std::string message) {
  return Error(std::make_shared<Refusal>(400, std::move(message), std::move(field)));
}
Error PermissionError(std::string message) { return Error(std::make_shared<Refusal>(403, std::move(message))); }
Error Refuse(int status, std::string message) { return Error(std::make_shared<Refusal>(status, std::move(message))); }

// Takes the open transaction so that the audit row commits or rolls back with the change it
// describes. Callers pass the change as a braced list of pairs, which the JSON library turns into
// an object when every element is a two-item list starting with a string; anything that is not an
// object is stored as "{}".
Error WriteAuditLog(const Context& ctx, data::Tx& tx, std::string_view action, std::string_view resource_type,
                    const Uuid& actor, const Uuid& tenant, const Uuid& resource, const nlohmann::json& change) {
  auto c = tx.AuditLog().Create();
  c.SetAction(std::string(action))
      .SetResourceType(std::string(resource_type))
      .SetResourceID(resource)
      .SetPayload(change.is_object() ? change.dump() : "{}")
      .SetLedgerTxID(0);
  // A nil id is left unset instead of being stored as an all-zero reference; a purchase credit,
  // for instance, has no acting user.
  if (!actor.IsNil()) c.SetActorID(actor);
  if (!tenant.IsNil()) c.SetTenantID(tenant);
  if (Error e = c.Exec(ctx)) return Wrap(e, "write audit log: ");
  return Error();
}

// Checks the input first, then the consortium membership and the price, and only then opens the
// transaction that debits the poster and inserts the bounty. A refusal from the checks therefore
// never touches the ledger. The price comes from the platform configuration, not from the caller's
// reward_amount.
Result<BountyPtr> CreateBounty(const Context& ctx, const Deps& d, const CreateBountyInput& in) {
  if (in.title.empty()) return ValidationError("title", "title is required");
  if (in.engine.empty()) return ValidationError("engine", "engine is required (yara, snort, or sigma)");
  if (!OneOf(in.engine, {"yara", "sigma", "snort"})) {
    return ValidationError("engine", "engine must be one of yara, snort, sigma");
  }
  if (in.target_os.empty()) {
    return ValidationError("target_os",
                           "target_os is required (windows, linux, macos, android, ios, or cross_platform)");
  }
  if (!OneOf(in.target_os, {"windows", "linux", "macos", "android", "ios", "cross_platform"})) {
    return ValidationError("target_os", "target_os must be one of windows, linux, macos, android, ios, cross_platform");
  }
  // A marking off the ladder would be stored and then admitted by no view.
  if (!in.tlp.empty() && !OnLadder(in.tlp)) return ValidationError("tlp", "tlp must be one of white, green, amber, red");
  // The defaults are settled before pricing, so an empty marking is both priced and stored as
  // "white".
  const std::string currency = in.currency.empty() ? "NQX" : in.currency;
  const std::string visibility = in.visibility.empty() ? "public" : in.visibility;
  const std::string tlp = in.tlp.empty() ? "white" : in.tlp;
  const data::Client& db = *d.db;
  if (!in.consortium.IsNil()) {
    namespace cm = data::consortiummembership;
    // A membership is current while its revocation time is the zero time, so a revoked member is
    // refused like a stranger.
    auto member = db.ConsortiumMembership()
                      .Query()
                      .Where({cm::Consortium.HasWith({data::consortium::ID(in.consortium)}),
                              cm::Tenant.HasWith({data::tenant::ID(in.tenant)}), cm::RevokedAt.EQ(Time())})
                      .Exist(ctx);
    if (!member.ok()) return Wrap(member.error(), "verifying consortium membership: ");
    if (!*member) return PermissionError("tenant is not a member of the target consortium");
  }
  if (!d.platform_config) return NewError("loading platform config: no platform configuration reader");
  auto cfg = d.platform_config(ctx);
  if (!cfg.ok()) return Wrap(cfg.error(), "loading platform config: ");
  const int64_t price = CalculatePrice(FromRaw((*cfg)->BountyPricing), tlp, in.engine, in.high_priority);
  // A price of 0 or less is refused here, so no bounty goes out without an escrow behind it.
  if (price < 1) {
    return ValidationError("pricing", "computed bounty price must be positive; check admin pricing config");
  }
  // The id is made before the insert because the debit comes first and needs it as its ledger
  // reference, which is how the history later finds the bounty.
  const Uuid id = Uuid::New();
  const std::string ref = id.String();
  return InTx<BountyPtr>(ctx, db, [&](data::Tx& tx) -> Result<BountyPtr> {
    if (auto debit = nqx::DebitTx(ctx, tx, in.tenant, price, nqx::kBountyEscrow, ref); !debit.ok()) {
      if (nqx::AsInsufficientBalance(debit.error())) return debit.error();
      return Wrap(debit.error(), "reserving bounty escrow: ");
    }
    // The price in cents is the escrow, and the advertised reward is the same amount in NQX: 1250
    // cents give a reward of 12.5. Cancel and accept later move the escrow column, not the reward.
    auto c = tx.Bounty().Create();
    c.SetID(id)
        .SetTitle(in.title)
        .SetDescription(in.description)
        .SetRewardAmount(static_cast<double>(price) / 100.0)
        .SetCurrency(currency)
        .SetVisibility(visibility)
        .SetStatus("open")
        .SetTLP(tlp)
        .SetAwardedAt(Time())
        .SetIndicatorType("")
        .SetEngine(in.engine)
        .SetTargetOs(in.target_os)
        .SetDeadline(in.deadline)
        .SetHighPriority(in.high_priority)
        .SetEscrowNQXCents(price)
        .SetTenantID(in.tenant)
        .SetCreatorID(in.creator);
    if (!in.consortium.IsNil()) c.SetConsortiumID(in.consortium);
    auto b = c.Save(ctx);
    if (!b.ok()) return Wrap(b.error(), "creating bounty: ");
    if (Error e = WriteAuditLog(ctx, tx, "create", "bounty", in.creator, in.tenant, id,
                                {{"status", "open"}, {"escrow_nqx_cents", price}, {"title", in.title}})) {
      return e;
    }
    return b;
  });
}

// Edits only the fields that were given. The query includes the tenant, so another tenant's bounty
// is reported as not found rather than as forbidden.
Result<BountyPtr> UpdateBounty(const Context& ctx, const data::Client& db, const UpdateBountyInput& in) {
  if (!in.tlp.empty() && !OnLadder(in.tlp)) return ValidationError("tlp", "tlp must be one of white, green, amber, red");
  return InTx<BountyPtr>(ctx, db, [&](data::Tx& tx) -> Result<BountyPtr> {
    auto cur = tx.Bounty()
                   .Query()
                   .Where({bt::ID(in.bounty), bt::Tenant.HasWith({data::tenant::ID(in.tenant)})})
                   .Only(ctx);
    if (!cur.ok()) return Wrap(cur.error(), "finding bounty for update: ");
    const std::string from = (*cur)->Status;
    // Sending back the present status passes, whatever it is. A real change must have both ends in
    // draft and open, so "closed" to "open" is refused here; cancelling and accepting have their
    // own paths because they move money.
    if (!in.status.empty() && in.status != from &&
        !(OneOf(from, {"draft", "open"}) && OneOf(in.status, {"draft", "open"}))) {
      return ValidationError("status", "status can only be changed between draft and open");
    }
    nlohmann::json change = nlohmann::json::object();
    auto u = tx.Bounty().Update();
    // The status read is the condition: a cancel or accept in between wins.
    u.Where({bt::ID(in.bounty), from.empty() ? bt::Status.IsNil() : bt::Status.EQ(from)});
    // Takes the setter as a member pointer, so that writing a field and recording it in the audit
    // change cannot drift apart. An empty string means "not given", so a text cannot be cleared
    // through this call.
    auto text = [&](const std::string& v, const char* key, auto set) {
      if (v.empty()) return;
      (u.*set)(v);
      change[key] = v;
    };
    using U = data::UpdateBuilder<data::Bounty>;
    text(in.title, "title", &U::SetTitle);
    text(in.description, "description", &U::SetDescription);
    text(in.visibility, "visibility", &U::SetVisibility);
    text(in.status, "status", &U::SetStatus);
    text(in.tlp, "tlp", &U::SetTLP);
    text(in.indicator_type, "indicator_type", &U::SetIndicatorType);
    text(in.engine, "engine", &U::SetEngine);
    text(in.ioc_category, "ioc_category", &U::SetIOCCategory);
    text(in.target_os, "target_os", &U::SetTargetOs);
    if (in.reward_amount > 0) {
      u.SetRewardAmount(in.reward_amount);
      change["reward_amount"] = in.reward_amount;
    }
    if (!in.deadline.IsZero()) {
      u.SetDeadline(in.deadline);
      change["deadline"] = in.deadline.UTC().RFC3339();
    }
    // Optional, so that an explicit false is told apart from a value not given.
    if (in.high_priority) {
      u.SetHighPriority(*in.high_priority);
      change["high_priority"] = *in.high_priority;
    }
    u.SetUpdatedAt(Time::Now());
    auto n = u.Save(ctx);
    if (!n.ok()) return Wrap(n.error(), "updating bounty: ");
    // No row matched, which means the status moved after it was read; the refusal undoes the
    // transaction and the caller may retry.
    if (*n == 0) return Refuse(409, "bounty changed meanwhile; try again");
    if (Error e = WriteAuditLog(ctx, tx, "update", "bounty", in.user, in.tenant, in.bounty, change)) return e;
    // Save on this builder returns a row count, so the edited row is read back for the answer.
    auto b = tx.Bounty().Get(ctx, in.bounty);
    if (!b.ok()) return Wrap(b.error(), "updating bounty: ");
    return b;
  });
}

// Closes an open bounty and gives its escrow back to the tenant that posted it, also when an admin
// of another tenant cancels. The audit row names the caller's tenant instead.
Result<BountyPtr> CancelBounty(const Context& ctx, const data::Client& db, std::string_view role, const Uuid& id,
                               const Uuid& tenant, const Uuid& user) {
  return InTx<BountyPtr>(ctx, db, [&](data::Tx& tx) -> Result<BountyPtr> {
    // Looked up by id alone, so that a missing bounty answers 404 and a foreign one 403.
    auto b = tx.Bounty().Query().Where(bt::ID(id)).With(bt::Tenant).Only(ctx);
    if (!b.ok()) {
      if (data::IsNotFound(b.error())) return Refuse(404, "bounty not found");
      return Wrap(b.error(), "loading bounty: ");
    }
    const auto& owner = (*b)->Edges.Tenant;
    if (!owner) return Refuse(500, "bounty has no linked tenant");
    if (role != "admin" && owner->ID != tenant) return Refuse(403, "bounty belongs to another tenant");
    // The status moves before the refund. Of two overlapping cancels, or a cancel and an
    // acceptance, only one finds the bounty open, so the escrow cannot be credited twice.
    auto moved = tx.Bounty()
                     .Update()
                     .Where({bt::ID(id), bt::Status.EQ("open")})
                     .SetStatus("canceled")
                     .SetUpdatedAt(Time::Now())
                     .Save(ctx);
    if (!moved.ok()) return Wrap(moved.error(), "update bounty status: ");
    if (*moved == 0) return Refuse(409, "only open bounties can be canceled");
    // The row read earlier still gives the right amount, since the update above touches only the
    // status and its time. With nothing held no ledger row is written, and the audit row shows 0.
    const int64_t escrow = HeldEscrowCents(**b);
    if (escrow > 0) {
      if (Error e = Credit(ctx, tx, owner->ID, escrow, nqx::kEscrowReturn, id.String(), "load creator tenant: ",
                           "refund escrow: ", "record refund transaction: ")) {
        return e;
      }
    }
    if (Error e = WriteAuditLog(ctx, tx, "cancel", "bounty", user, tenant, id,
                                {{"status", "canceled"}, {"escrow_returned_cents", escrow}})) {
      return e;
    }
    auto out = tx.Bounty().Get(ctx, id);
    if (!out.ok()) return Wrap(out.error(), "loading bounty: ");
    return out;
  });
}

// Closes the bounty, splits its escrow between platform and researcher, and marks the submission
// accepted, all in one transaction. Purging the artifact and publishing the event follow the
// commit, so neither happens for an acceptance that was rolled back.
Result<SubmissionPtr> AcceptSubmission(const Context& ctx, const Deps& d, const Acceptor& who,
                                       std::optional<int64_t> quality_score, const Uuid& submission) {
  if (!who.has_tenant) return Refuse(401, "no tenant context");
  if (who.role != "operator" && who.role != "admin") return Refuse(403, "only operators can accept submissions");
  // Carries out of the transaction what the purge, the event and the answer need afterwards.
  struct Done {
    SubmissionPtr row;
    Uuid bounty, researcher_tenant;
    std::string title;
    int64_t analyst = 0, fee = 0;
  };
  auto done = InTx<Done>(ctx, *d.db, [&](data::Tx& tx) -> Result<Done> {
    auto s = tx.BountyResponse()
                 .Query()
                 .Where(br::ID(submission))
                 .With(br::Bounty, [](data::BountyQuery& q) { q.With(bt::Tenant); })
                 .With(br::User, [](data::UserQuery& q) { q.With(data::user::Tenant); })
                 .Only(ctx);
    if (!s.ok()) {
      if (data::IsNotFound(s.error())) return Refuse(404, "submission not found");
      return Wrap(s.error(), "loading submission: ");
    }
    const auto& b = (*s)->Edges.Bounty;
    if (!b || !b->Edges.Tenant) return Refuse(500, "submission has no linked bounty/tenant");
    const auto& researcher = (*s)->Edges.User;
    if (!researcher || !researcher->Edges.Tenant) return Refuse(500, "submission has no linked researcher tenant");
    if (who.role != "admin" && b->Edges.Tenant->ID != who.tenant) {
      return Refuse(403, "bounty belongs to another tenant");
    }
    // These checks use the row as loaded and serve to give an exact message; the conditional
    // update below is what decides between overlapping acceptances.
    if (b->Status == "closed") return Refuse(409, "bounty is already closed");
    if (b->Status != "open") return Refuse(409, "bounty is not open");
    if ((*s)->Status == "accepted") return Refuse(409, "submission already accepted");
    if (quality_score && (*quality_score < 0 || *quality_score > 100)) {
      return Refuse(400, "quality_score must be 0-100");
    }
    // One winner: the close is conditional on the bounty still being open,
    // and takes the bounty's row first.
    const Time now = Time::Now();
    auto closed = tx.Bounty()
                      .Update()
                      .Where({bt::ID(b->ID), bt::Status.EQ("open")})
                      .SetStatus("closed")
                      .SetAwardedAt(now)
                      .SetUpdatedAt(now)
                      .Save(ctx);
    if (!closed.ok()) return Wrap(closed.error(), "closing bounty: ");
    if (*closed == 0) {
      // Another change won after the first read, so the status is read again only to choose the
      // message: "closed" points to another acceptance, while a cancelled bounty is merely not
      // open.
      auto again = tx.Bounty().Get(ctx, b->ID);
      if (again.ok() && (*again)->Status == "closed") return Refuse(409, "bounty is already closed");
      return Refuse(409, "bounty is not open");
    }
    Done out;
    out.bounty = b->ID;
    out.title = b->Title;
    out.researcher_tenant = researcher->Edges.Tenant->ID;
    const int64_t escrow = HeldEscrowCents(*b);
    if (escrow > 0) {
      auto cfg = tx.PlatformConfig().Query().First(ctx);
      // A platform without a configuration row charges no fee, but any other read failure stops
      // the acceptance, so that a fee is not silently skipped.
      if (!cfg.ok() && !data::IsNotFound(cfg.error())) return Wrap(cfg.error(), "load platform config: ");
      Uuid platform;
      if (cfg.ok()) {
        platform = (*cfg)->PlatformTenantID;
        // No fee is taken when no platform tenant is set or when the researcher belongs to it; the
        // whole escrow is then the payout.
        if (!platform.IsNil() && platform != out.researcher_tenant) out.fee = FeeOf(escrow, (*cfg)->PlatformFeePct);
      }
      // Taken by subtraction, so the two parts always add up to the escrow: 4999 with a fee of 624
      // leaves 4375.
      out.analyst = escrow - out.fee;
      const std::string ref = b->ID.String();
      auto commission = [&]() -> Error {
        if (out.fee <= 0) return Error();
        return Credit(ctx, tx, platform, out.fee, nqx::kBountyCommission, ref, "load platform tenant: ",
                      "credit platform tenant: ", "record commission transaction: ");
      };
      auto payout = [&]() -> Error {
        if (out.analyst > 0) {
          return Credit(ctx, tx, out.researcher_tenant, out.analyst, nqx::kBountyPayout, ref,
                        "load researcher tenant: ", "credit researcher tenant: ", "record payout transaction: ");
        }
        // A payout of 0 cents still leaves its row; the balance stays.
        auto row = tx.NQXTransaction()
                       .Create()
                       .SetAmount(0)
                       .SetDirection("credit")
                       .SetReason(std::string(nqx::kBountyPayout))
                       .SetRefID(ref)
                       .SetTenantID(out.researcher_tenant)
                       .Save(ctx);
        return row.ok() ? Error() : Wrap(row.error(), "record payout transaction: ");
      };
      // The two tenants' rows are written in id order.
      if (out.fee > 0 && out.researcher_tenant < platform) {
        // Taking the lower id first keeps two acceptances that pay the same pair of tenants from
        // each holding the row the other waits for.
        if (Error e = payout()) return e;
        if (Error e = commission()) return e;
      } else {
        // Without a fee the commission returns at once, and only the payout writes.
        if (Error e = commission()) return e;
        if (Error e = payout()) return e;
      }
    }
    // The fee is kept on the submission because the billing history derives the payout from it as
    // held escrow minus fee.
    auto u = tx.BountyResponse()
                 .UpdateOneID(submission)
                 .SetStatus("accepted")
                 .SetDecisionAt(now)
                 .SetPlatformFeeCents(out.fee)
                 .SetUpdatedAt(now);
    if (quality_score) u.SetQualityScore(*quality_score);
    auto saved = u.Save(ctx);
    if (!saved.ok()) return Wrap(saved.error(), "updating submission: ");
    out.row = *saved;
    nlohmann::json change = {{"status", "accepted"},
                             {"bounty_id", out.bounty.String()},
                             {"analyst_cents", out.analyst},
                             {"platform_fee_cents", out.fee}};
    if (Error e = WriteAuditLog(ctx, tx, "accept", "submission", who.user, who.tenant, submission, change)) return e;
    return out;
  });
  if (!done.ok()) return done.error();
  // The payment is already committed, so a failed purge cannot undo it.
  if (d.purge_artifact) (void)d.purge_artifact(ctx, done->bounty);
  events::Publish(d.hub, "bounty_payout_received",
                  {{"bounty_id", done->bounty.String()},
                   {"bounty_title", done->title},
                   {"submission_id", submission.String()},
                   {"analyst_cents", done->analyst},
                   {"platform_fee_cents", done->fee}},
                  done->researcher_tenant);
  return done->row;
}

// The cents column wins when it is above 0. Otherwise the older column is read as whole cents, not
// as NQX: 1234.0 gives 1234. Values below 1, NaN and values too large for the cast give 0.
int64_t HeldEscrowCents(const data::Bounty& b) {
  if (b.EscrowNQXCents > 0) return b.EscrowNQXCents;
  const double held = b.EscrowNQX;
  return held >= 1 && held < 9.2e18 ? static_cast<int64_t>(held) : 0;
}

}  // namespace nq::bounty
