/*
 * Keeps the rows for transfers whose local bookkeeping failed, and works them off. RecordDrift
 * opens a row; RetryOnce later picks up the open rows that still have attempts left and are due,
 * and repeats the missing step through RunStep. A step that succeeds is closed through ResolveBy,
 * the same path a manual resolution takes, while a failure is counted on the row and lengthens its
 * wait. A row is open as long as its ResolvedAt is null, and the counts, the default list and the
 * retry pass all select by that. The caller of RetryOnce passes in the resolving user, which
 * EnsureSystemUser can supply.
 */
#include "bounty/reconcile.h"

#include "bounty/bounty.h"
#include "bounty/nqx.h"
#include "bounty/payout.h"
#include "core/linelog.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/audit_log.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/nqx_transaction.h"
#include "data/gen/payout_reconciliation.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

namespace nq::reconcile {
namespace {

namespace pr = data::payoutreconciliation;
namespace nt = data::nqxtransaction;

// A password field no hash matches: the system user never signs in.
constexpr const char* kLockedPassword = "!acct-locked-out!";
constexpr const char* kSystemEmail = "system@reconciliation.invalid";

// Runs after the change it describes has been saved, so a failed write is logged and not returned:
// the caller's result stands. `warn` is a run-time format string that takes two arguments, the row
// id and the error message, in that order. A nil actor or tenant leaves its column unset.
void Audit(const Context& ctx, const data::Client& db, std::string_view action, const Uuid& row, const Uuid& actor,
           const Uuid& tenant, const std::string& payload, const char* warn) {
  auto c = db.AuditLog().Create();
  c.SetAction(std::string(action))
      .SetResourceType("payout_reconciliation")
      .SetResourceID(row)
      .SetPayload(payload)
      .SetLedgerTxID(0);
  if (!actor.IsNil()) c.SetActorID(actor);
  if (!tenant.IsNil()) c.SetTenantID(tenant);
  if (Error e = c.Exec(ctx)) linelog::Print(fmt::format(fmt::runtime(warn), row.String(), e.Message()));
}

// One failed attempt: one update; its own failure leaves the row for the next pass.
void MarkFailed(const Context& ctx, const data::Client& db, const data::PayoutReconciliation& r, Time pass,
                const std::string& message) {
  (void)db.PayoutReconciliation()
      .UpdateOneID(r.ID)
      .SetRetryCount(r.RetryCount + 1)
      .SetLastRetryAt(pass)
      .SetLastRetryError(message)
      .Exec(ctx);
}

// The wait after n failures is n² minutes: 1, 4, 9 and then 16 minutes after the fourth. A fifth
// failure reaches kMaxRetries, and RetryOnce no longer selects the row. A row without an attempt
// is due at once.
bool BackoffElapsed(const data::PayoutReconciliation& r, Time pass) {
  if (r.RetryCount == 0 || !r.LastRetryAt) return true;
  const int64_t wait_ns = r.RetryCount * r.RetryCount * int64_t{60} * 1000000000;
  return pass.Sub(*r.LastRetryAt) >= wait_ns;
}

// Repeats the one step that the row's state names as missing. It may run again for a row whose
// step already succeeded but whose resolution was not saved, so a step added here has to tolerate
// being repeated. The row must be loaded with its tenant and bounty edges; an absent edge is
// reported as a failed attempt.
Error RunStep(const Context& ctx, const data::Client& db, const data::PayoutReconciliation& r,
              payout::Faults* faults) {
  if (r.ObservedState == kDebitFailed) {
    if (!r.Edges.Tenant) return Wrap(data::MakeNotFound("tenant"), "load tenant edge: ");
    return DebitPayout(ctx, db, r.Edges.Tenant->ID, r.ExpectedDebit, r.StripeTransferID);
  }
  if (r.ObservedState == kPersistFailed) {
    if (!r.Edges.Bounty) return Wrap(data::MakeNotFound("bounty"), "load bounty edge: ");
    // The row stores the bounty and not the submission, so the accepted submission is looked up
    // again on each attempt.
    auto sub = bounty::GetAcceptedSubmission(ctx, db, r.Edges.Bounty->ID);
    if (!sub.ok()) return Wrap(sub.error(), "load accepted submission: ");
    return payout::Settle(ctx, db, (*sub)->ID, r.Edges.Bounty->ID, r.StripeTransferID, faults);
  }
  // An unknown state fails like any other step: it uses up the attempts, and the row then stays
  // open until someone resolves it.
  return Errorf(ErrorKind::kInternal, "unknown observed_state \"{}\"", r.ObservedState);
}

}  // namespace

const Error& ErrAlreadyResolved() {
  static const Error e = NewError(ErrorKind::kConflict, "payout reconciliation row already resolved");
  return e;
}

// Debits first and asks questions afterwards, because a query beforehand would let two concurrent
// callers both find nothing. The unique reference makes the second insert fail instead.
Error DebitPayout(const Context& ctx, const data::Client& db, const Uuid& tenant, int64_t amount,
                  std::string_view transfer) {
  auto row = nqx::Debit(ctx, db, tenant, amount, nqx::kStripePayout, transfer);
  if (row.ok()) return Error();
  // A constraint error alone does not prove that the transfer was debited, as another constraint
  // may have failed. It counts as done when a row with this transfer and reason exists; if there
  // is none, or the lookup fails, the debit's own error is returned.
  if (data::IsConstraintError(row.error())) {
    auto done = db.NQXTransaction()
                    .Query()
                    .Where({nt::RefID(std::string(transfer)), nt::Reason.EQ(std::string(nqx::kStripePayout))})
                    .Exist(ctx);
    if (done.ok() && *done) return Error();
  }
  return row.error();
}

// The three checks run before anything is written. A nil tenant is accepted, but a row in state
// kDebitFailed without one cannot be retried successfully, since RunStep takes the tenant to debit
// from it.
Result<Row> RecordDrift(const Context& ctx, const data::Client& db, std::string_view transfer, const Uuid& bounty,
                        const Uuid& tenant, int64_t expected_debit, std::string_view state, std::string_view detail) {
  if (transfer.empty()) return NewError(ErrorKind::kInvalidInput, "stripe transfer id required");
  if (bounty.IsNil()) return NewError(ErrorKind::kInvalidInput, "bounty id required");
  if (state.empty()) return NewError(ErrorKind::kInvalidInput, "observed state required");
  auto c = db.PayoutReconciliation().Create();
  c.SetStripeTransferID(std::string(transfer))
      .SetBountyID(bounty)
      .SetExpectedDebit(expected_debit)
      .SetObservedState(std::string(state))
      .SetErrorDetail(std::string(detail));
  if (!tenant.IsNil()) c.SetTenantID(tenant);
  auto row = c.Save(ctx);
  if (!row.ok()) return Wrap(row.error(), "insert payout_reconciliation: ");
  const nlohmann::json payload = {{"stripe_transfer_id", transfer},
                                  {"observed_state", state},
                                  {"expected_debit", expected_debit},
                                  {"bounty_id", bounty.String()}};
  Audit(ctx, db, "create", (*row)->ID, Uuid(), tenant, payload.dump(),
        "[billing] WARN: payout_reconciliation {} saved but AuditLog write failed: {}");
  return row;
}

Result<int64_t> OpenCount(const Context& ctx, const data::Client& db) {
  auto n = db.PayoutReconciliation().Query().Where(pr::ResolvedAt.IsNil()).Count(ctx);
  if (!n.ok()) return Wrap(n.error(), "count open payout_reconciliation rows: ");
  return n;
}

Result<std::vector<std::pair<std::string, int64_t>>> OpenCountByState(const Context& ctx, const data::Client& db) {
  auto rows = db.PayoutReconciliation()
                  .Query()
                  .Where(pr::ResolvedAt.IsNil())
                  .GroupBy({pr::FieldObservedState})
                  .Aggregate({data::As(data::Count(), "n")})
                  .ScanRows(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "query open drift rows: ");
  // The map puts the result in order of state name, so the output does not depend on the order in
  // which the database returns the groups.
  std::map<std::string, int64_t> by;
  for (auto& row : *rows) {
    const auto* state = std::get_if<std::string>(&row[pr::FieldObservedState]);
    const auto* n = std::get_if<int64_t>(&row["n"]);
    if (state && n) by[*state] += *n;
  }
  return std::vector<std::pair<std::string, int64_t>>(by.begin(), by.end());
}

Result<ListPage> List(const Context& ctx, const data::Client& db, std::string_view status, int limit) {
  auto q = db.PayoutReconciliation().Query();
  if (status != "all") q.Where(pr::ResolvedAt.IsNil());
  // Counted on a clone before the limit is applied, so the total covers the matching rows beyond
  // the page too. Count and page are separate queries and can differ when rows change in between.
  auto total = q.Clone().Count(ctx);
  if (!total.ok()) return Wrap(total.error(), "count payout_reconciliation rows: ");
  // A limit of zero or below means 100; no upper bound is applied here.
  auto rows = q.With(pr::Bounty)
                  .With(pr::Tenant)
                  .With(pr::ResolvedBy)
                  .Order(pr::CreatedAt.Desc())
                  .Limit(limit > 0 ? limit : 100)
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "list payout_reconciliation rows: ");
  return ListPage{std::move(*rows), *total};
}

Result<Row> GetWithEdges(const Context& ctx, const data::Client& db, const Uuid& id) {
  auto r = db.PayoutReconciliation()
               .Query()
               .Where(pr::ID(id))
               .With(pr::Bounty)
               .With(pr::Tenant)
               .With(pr::ResolvedBy)
               .Only(ctx);
  if (!r.ok()) return Wrap(r.error(), fmt::format("load payout_reconciliation {}: ", id.String()));
  return r;
}

// The row is read first to get its present error detail and to answer early when it is already
// resolved. That read does not decide the outcome; the conditional update does.
Result<Row> ResolveBy(const Context& ctx, const data::Client& db, std::string_view note, const Uuid& id,
                      const Uuid& resolver) {
  auto r = db.PayoutReconciliation().Get(ctx, id);
  if (!r.ok()) return Wrap(r.error(), fmt::format("load payout_reconciliation {}: ", id.String()));
  if ((*r)->ResolvedAt) return ErrAlreadyResolved();
  const Time now = Time::Now().UTC();
  // Repeating the open condition in the update lets one of two concurrent resolvers win. Without
  // it the later one would overwrite the first one's time, user and note.
  auto up = db.PayoutReconciliation().UpdateOneID(id).Where(pr::ResolvedAt.IsNil());
  up.SetResolvedAt(now).SetResolvedByID(resolver);
  if (!note.empty()) {
    // A detail "timeout" with the note "paid by hand" keeps "timeout", then the separator line,
    // then the note. With an empty detail the note stands alone.
    std::string detail = (*r)->ErrorDetail;
    if (!detail.empty()) detail += "\n\n--- resolution note ---\n";
    detail += note;
    up.SetErrorDetail(detail);
  }
  auto saved = up.Save(ctx);
  if (!saved.ok()) {
    // The condition held for no row: another resolution came first.
    if (data::IsNotFound(saved.error())) return ErrAlreadyResolved();
    return Wrap(saved.error(), fmt::format("update payout_reconciliation {}: ", id.String()));
  }
  // The audit payload says whether there was a note, not what it said; the text is kept in the
  // row's error detail.
  const nlohmann::json payload = {
      {"resolver", resolver.String()}, {"resolved_at", now.RFC3339()}, {"note_supplied", !note.empty()}};
  Audit(ctx, db, "resolve", id, resolver, Uuid(), payload.dump(),
        "[billing] WARN: payout_reconciliation {} resolved but AuditLog write failed: {}");
  return saved;
}

Result<Uuid> EnsureSystemUser(const Context& ctx, const data::Client& db) {
  auto u = db.User().Query().Where(data::user::Username("system")).Only(ctx);
  if (u.ok()) return (*u)->ID;
  // Creation follows a clean "not found" and no other error, so a failed query cannot lead to a
  // second system user.
  if (!data::IsNotFound(u.error())) return Wrap(u.error(), "query system user: ");
  auto made = db.User()
                  .Create()
                  .SetUsername("system")
                  .SetEmail(kSystemEmail)
                  .SetFirstName("System")
                  .SetLastName("Reconciliation")
                  .SetRoleType("system")
                  .SetEnabled(false)
                  .SetSessionExpire(Time::FromUnix(0))
                  .SetPassword(kLockedPassword)
                  .Save(ctx);
  if (!made.ok()) return Wrap(made.error(), "create system user: ");
  return (*made)->ID;
}

// `now` serves the whole pass, both to judge the back-off and as the time of a failed attempt.
// Rows are handled independently: one that fails is marked and the pass goes on to the next.
Result<int> RetryOnce(const Context& ctx, const data::Client& db, const Uuid& system_user, Time now,
                      payout::Faults* faults) {
  auto rows = db.PayoutReconciliation()
                  .Query()
                  .Where({pr::ResolvedAt.IsNil(), pr::RetryCount.LT(kMaxRetries)})
                  .With(pr::Bounty)
                  .With(pr::Tenant)
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "list retryable rows: ");
  int resolved = 0;
  for (const auto& r : *rows) {
    // Cancellation is checked between rows, so the rows not reached keep their retry count.
    if (ctx.Done()) break;
    if (!BackoffElapsed(*r, now)) continue;
    if (Error e = RunStep(ctx, db, *r, faults)) {
      MarkFailed(ctx, db, *r, now, e.Message());
      continue;
    }
    auto done = ResolveBy(ctx, db, "auto-resolved by retry worker", r->ID, system_user);
    if (!done.ok()) {
      // The step's effect stays in place although the row remains open; a later pass runs the step
      // again before it tries to resolve.
      MarkFailed(ctx, db, *r, now, "step ok but resolve write failed: " + done.error().Message());
      continue;
    }
    ++resolved;
  }
  return resolved;
}

}  // namespace nq::reconcile
