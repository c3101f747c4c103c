/*
 * Decides whether a tenant's user may download an insight's share graphic, and keeps the approval
 * requests behind that decision. RequestDownload first tries to spend an approved request, then
 * follows the tenant's policy, and under "requires_approval" has Submit queue a pending row or
 * return the one waiting. Approve, Reject and Withdraw load a row, check its status and then
 * change it through Move, whose filter repeats the expected status, so the database row is the
 * only state they share. A row leaves "pending" by a decision, a withdrawal or a lapse, and the
 * lapse is noticed on read, in Submit and Approve, or by the periodic sweep.
 */
#include "insight/share_requests.h"

#include "audit/audit.h"
#include "core/durationtext.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/insight.h"
#include "data/gen/insight_share_request.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "insight/query.h"

#include <fmt/format.h>

#include <atomic>

namespace nq::sharedinsight {

namespace {

namespace isr = data::insightsharerequest;

constexpr const char* kPending = "pending";
constexpr const char* kApproved = "approved";
// Seven days: 168 * 3600 = 604800 seconds, times 1000000000 nanoseconds. The first factor is an
// int64_t so that the whole product is computed in 64 bits; it would overflow a 32-bit int.
constexpr int64_t kLapseNs = int64_t{168} * 3600 * 1000000000;

const char* DecisionWord(Decision d) {
  switch (d) {
    case Decision::kAllow: return "allow";
    case Decision::kRequiresApproval: return "requires_approval";
    case Decision::kDenied: return "denied";
  }
  // Reached only by a value outside the enum, which is then written to the audit log as a denial.
  return "denied";
}

// One audit row per download call; a failed write is not reported.
void WriteDownloadAudit(const Context& ctx, const data::Client& db, std::string_view target, Decision d,
                        const Uuid& user, const Uuid& tenant, const Uuid& insight) {
  // The doubled braces are fmt's escape for literal ones: target "export" gives
  // {"target":"export"}. The decision goes into the action name instead, as in
  // "download:requested:allow".
  const std::string payload = fmt::format(R"({{"target":"{}"}})", target);
  (void)audit::WriteAuditLog(ctx, db, std::string("download:requested:") + DecisionWord(d), "insight", payload,
                             insight, user, tenant);
}

// The tenant is part of the filter, so another tenant's request gives the same not-found error as
// an id that does not exist. Approve, Reject and LoadOwnRequest all rely on this for their tenant
// check.
Result<RequestPtr> LoadOwn(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& tenant) {
  auto got = db.InsightShareRequest().Query().Where({isr::ID(id), isr::RequesterTenantID.EQ(tenant.String())}).Only(ctx);
  if (!got.ok()) {
    if (data::IsNotFound(got.error())) return ErrApprovalNotFound();
    return Wrap(got.error(), "load request: ");
  }
  return got;
}

// Moves a request from `from` to the status the update sets; the rows changed.
Result<int64_t> Move(const Context& ctx, const data::Client& db, const Uuid& id, const char* from,
                     const std::function<void(data::UpdateBuilder<data::InsightShareRequest>&)>& set) {
  // Testing the old status inside the UPDATE makes check and change one step. If two callers both
  // read "pending", the first changes 1 row, and the second no longer matches and gets 0, which
  // callers must treat as having lost.
  auto u = db.InsightShareRequest().Update().Where({isr::ID(id), isr::RequestStatus.EQ(from)});
  set(u);
  return u.Save(ctx);
}

// A lapsed pending request turned "expired" without a decision time; a
// failure is not reported.
void ExpireLapsed(const Context& ctx, const data::Client& db, const Uuid& id) {
  (void)Move(ctx, db, id, kPending, [](auto& u) { u.SetRequestStatus("expired"); });
}

}  // namespace

// One value per text for the life of the process, compared by identity.
const Error& ErrApprovalNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "sharedinsight: approval not found");
  return e;
}
const Error& ErrApprovalExpired() {
  static const Error e = NewError(ErrorKind::kConflict, "sharedinsight: approval expired");
  return e;
}
// Covers every status other than pending, so also an expired or withdrawn request, and the case
// where Move changed no row because the status changed after it was read.
const Error& ErrApprovalAlreadyDecided() {
  static const Error e = NewError(ErrorKind::kConflict, "sharedinsight: approval already decided");
  return e;
}
const Error& ErrInsightNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "sharedinsight: insight not found");
  return e;
}

// Null is not expired, and neither is an approved request past its ExpiresAt: only pending ones
// lapse. At exactly ExpiresAt the request still counts as live here.
bool IsExpiredAtRead(const data::InsightShareRequest* r, const Time& now) {
  return r && r->RequestStatus == kPending && now > r->ExpiresAt;
}

Result<DownloadResult> RequestDownload(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                       const Uuid& user, const Uuid& insight) {
  // The tenant row is needed for its PublishingPolicy, but it is loaded first so that an unknown
  // tenant fails before anything is audited or changed.
  auto t = db.Tenant().Get(ctx, tenant);
  if (!t.ok()) {
    if (data::IsNotFound(t.error())) return NewError("tenant " + tenant.String() + " not found");
    return Wrap(t.error(), "load tenant: ");
  }
  // Ownership is part of the query, so an insight the tenant does not own looks the same as a
  // missing one.
  auto found = db.Insight().Query().Where({data::insight::ID(insight), insight::OwnedBy(tenant)}).Only(ctx);
  if (!found.ok()) {
    if (data::IsNotFound(found.error())) return ErrInsightNotFound();
    return Wrap(found.error(), "load insight: ");
  }
  DownloadResult out;
  // A waiting approval is used whatever the policy says now. A failed lookup
  // counts as none; a consume that another download won leaves it to the policy.
  if (auto approval = FindActiveApproval(ctx, db, "export", insight, tenant); approval.ok() && *approval) {
    auto consumed = Move(ctx, db, (*approval)->ID, kApproved, [](auto& u) { u.SetRequestStatus("consumed"); });
    if (!consumed.ok() || *consumed > 0) {
      WriteDownloadAudit(ctx, db, "export", Decision::kAllow, user, tenant, insight);
      out.decision = Decision::kAllow;
      out.insight = *found;
      return out;
    }
  }
  const std::string& policy = (*t)->PublishingPolicy;
  if (policy == "disabled") {
    out.decision = Decision::kDenied;
    out.reason = kPolicyDisabledReason;
  } else if (policy == "auto_approve") {
    out.decision = Decision::kAllow;
  } else if (policy == "requires_approval") {
    out.decision = Decision::kRequiresApproval;
  } else {
    // An empty or unknown policy text refuses the download, so a new policy value has no effect
    // until it gets a branch here.
    out.decision = Decision::kDenied;
    out.reason = kPolicyNotConfiguredReason;
  }
  // Written before the request is queued, so the audit row exists even when Submit fails below and
  // the caller gets an error.
  WriteDownloadAudit(ctx, db, "export", out.decision, user, tenant, insight);
  if (out.decision == Decision::kAllow) out.insight = *found;
  if (out.decision == Decision::kRequiresApproval) {
    // The first three fields are all Uuid, in the order insight, tenant, requester; swapping them
    // would still compile. Submit returns a live pending request if there is one, so a repeated
    // download before the decision gets the same approval_id.
    auto queued = Submit(ctx, db, {insight, tenant, user, "export", ""});
    if (!queued.ok()) return Wrap(queued.error(), "queue approval: ");
    out.approval_id = (*queued)->ID;
  }
  return out;
}

Result<RequestPtr> Submit(const Context& ctx, const data::Client& db, const SubmitInput& in) {
  // Shared by the lookup before the insert and the one after a conflict, so both search for the
  // same insight, tenant and target.
  auto pending = [&] {
    return db.InsightShareRequest()
        .Query()
        .Where({isr::InsightID.EQ(in.insight.String()), isr::RequesterTenantID.EQ(in.tenant.String()),
                isr::TargetField.EQ(isr::Target(in.target)), isr::RequestStatus.EQ(kPending)})
        .First(ctx);
  };
  auto existing = pending();
  if (existing.ok()) {
    if ((*existing)->ExpiresAt > Time::Now()) return existing;
    // The lapsed row must leave "pending" before the insert, or the unique index refuses the new
    // one. If this write fails, the insert hits that constraint, the second lookup finds only the
    // lapsed row, and the constraint error is returned.
    ExpireLapsed(ctx, db, (*existing)->ID);
  } else if (!data::IsNotFound(existing.error())) {
    return Wrap(existing.error(), "query existing share request: ");
  }
  auto c = db.InsightShareRequest()
               .Create()
               .SetRequesterTenantID(in.tenant.String())
               .SetInsightID(in.insight.String())
               .SetTarget(isr::Target(in.target))
               .SetRequestStatus(kPending)
               .SetExpiresAt(Time::Now().Add(kLapseNs));
  // Without a requester the request has no RequestedBy user, and Withdraw then refuses every
  // caller.
  if (!in.requester.IsNil()) c.SetRequestedByID(in.requester);
  if (!in.slug.empty()) c.SetRequestedSlug(in.slug);
  auto made = c.Save(ctx);
  if (made.ok()) return made;
  // Another call queued the same request between the lookup and the insert
  // (one pending request per insight, tenant and target): that one stands.
  if (data::IsConstraintError(made.error())) {
    if (auto twin = pending(); twin.ok() && (*twin)->ExpiresAt > Time::Now()) return twin;
  }
  return Wrap(made.error(), "create share request: ");
}

Result<std::vector<RequestPtr>> ListPending(const Context& ctx, const data::Client& db, std::string_view target,
                                            const Uuid& tenant) {
  std::vector<isr::Pred> where = {isr::RequesterTenantID.EQ(tenant.String()), isr::RequestStatus.EQ(kPending)};
  if (!target.empty()) where.push_back(isr::TargetField.EQ(isr::Target(std::string(target))));
  auto rows = db.InsightShareRequest().Query().Where(std::move(where)).Order(isr::CreatedAt.Asc()).All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "query pending requests: ");
  const Time now = Time::Now();
  std::vector<RequestPtr> out;
  // Rows that lapsed since the last sweep are still "pending" in the database, so they are dropped
  // here. One `now` serves the whole list, and moving the pointers in turn keeps the oldest first.
  for (auto& r : *rows) {
    if (!IsExpiredAtRead(r.get(), now)) out.push_back(std::move(r));
  }
  return out;
}

Result<RequestPtr> FindActiveApproval(const Context& ctx, const data::Client& db, std::string_view target,
                                      const Uuid& insight, const Uuid& tenant) {
  auto got = db.InsightShareRequest()
                 .Query()
                 .Where({isr::InsightID.EQ(insight.String()), isr::RequesterTenantID.EQ(tenant.String()),
                         isr::TargetField.EQ(isr::Target(std::string(target))), isr::RequestStatus.EQ(kApproved)})
                 .Order(isr::DecidedAt.Desc())
                 .First(ctx);
  if (!got.ok()) {
    // No approval is a normal outcome, not an error: the caller gets a null pointer in a
    // successful result.
    if (data::IsNotFound(got.error())) return RequestPtr();
    return Wrap(got.error(), "query active approval: ");
  }
  return got;
}

bool MarkConsumed(const Context& ctx, const data::Client& db, const Uuid& id) {
  auto n = Move(ctx, db, id, kApproved, [](auto& u) { u.SetRequestStatus("consumed"); });
  return n.ok() && *n > 0;
}

Result<RequestPtr> Approve(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& tenant,
                           const Uuid& approver) {
  auto r = LoadOwn(ctx, db, id, tenant);
  if (!r.ok()) return r.error();
  // This check gives an early answer from the row just read; the Move below is what settles a race
  // with another decision.
  if ((*r)->RequestStatus != kPending) return ErrApprovalAlreadyDecided();
  // The sweeper runs only at intervals, so a lapsed request can still be stored as pending. Once
  // it is marked here, a second Approve finds "expired" and answers "already decided" instead.
  if (IsExpiredAtRead(r->get())) {
    ExpireLapsed(ctx, db, id);
    return ErrApprovalExpired();
  }
  const Time now = Time::Now();
  auto n = Move(ctx, db, id, kPending, [&](auto& u) {
    u.SetRequestStatus(kApproved).SetDecidedByUserID(approver.String()).SetDecidedAt(now);
  });
  if (!n.ok()) return Wrap(n.error(), "approve: ");
  if (*n == 0) return ErrApprovalAlreadyDecided();
  (*r)->RequestStatus = kApproved;
  (*r)->DecidedByUserID = approver.String();
  (*r)->DecidedAt = now;
  // The loaded object was brought in line by hand, which saves a second query. `now` was read
  // once, so object and row are given the same decision time, the one FindActiveApproval sorts by.
  return r;
}

// Follows the steps of Approve but does not test for a lapse, so a request past its expiry that is
// still stored as pending can be rejected.
Result<RequestPtr> Reject(const Context& ctx, const data::Client& db, std::string_view reason, const Uuid& id,
                          const Uuid& tenant, const Uuid& rejecter) {
  auto r = LoadOwn(ctx, db, id, tenant);
  if (!r.ok()) return r.error();
  if ((*r)->RequestStatus != kPending) return ErrApprovalAlreadyDecided();
  const Time now = Time::Now();
  auto n = Move(ctx, db, id, kPending, [&](auto& u) {
    u.SetRequestStatus("rejected").SetDecidedByUserID(rejecter.String()).SetDecidedAt(now);
    // An empty reason leaves the column untouched, and the returned object is treated the same way
    // below.
    if (!reason.empty()) u.SetReason(std::string(reason));
  });
  if (!n.ok()) return Wrap(n.error(), "reject: ");
  if (*n == 0) return ErrApprovalAlreadyDecided();
  (*r)->RequestStatus = "rejected";
  (*r)->DecidedByUserID = rejecter.String();
  (*r)->DecidedAt = now;
  if (!reason.empty()) (*r)->Reason = std::string(reason);
  return r;
}

Result<RequestPtr> LoadOwnRequest(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& tenant) {
  return LoadOwn(ctx, db, id, tenant);
}

Error Withdraw(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& caller) {
  auto r = db.InsightShareRequest().Query().Where(isr::ID(id)).With(isr::RequestedBy).Only(ctx);
  if (!r.ok()) {
    if (data::IsNotFound(r.error())) return ErrApprovalNotFound();
    return Wrap(r.error(), "load request: ");
  }
  const auto& by = (*r)->Edges.RequestedBy;
  // Matched by user rather than tenant. Anyone but the requester gets the answer given for an
  // unknown id, whatever the request's status.
  if (!by || by->ID != caller) return ErrApprovalNotFound();
  if ((*r)->RequestStatus != kPending) return ErrApprovalAlreadyDecided();
  const Time now = Time::Now();
  auto n = Move(ctx, db, id, kPending, [&](auto& u) { u.SetRequestStatus("withdrawn").SetDecidedAt(now); });
  if (!n.ok()) return Wrap(n.error(), "withdraw: ");
  if (*n == 0) return ErrApprovalAlreadyDecided();
  return Error();
}

Result<int64_t> SweepExpiredOnce(const Context& ctx, const data::Client& db) {
  const Time now = Time::Now();
  auto n = db.InsightShareRequest()
               .Update()
               .Where({isr::RequestStatus.EQ(kPending), isr::ExpiresAt.LT(now)})
               .SetRequestStatus("expired")
               .SetDecidedAt(now)
               .Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "sweep expired share requests: ");
  // A pass that expired nothing leaves no audit row, so idle sweeps do not fill the log.
  if (*n == 0) return int64_t{0};
  const std::string payload = fmt::format(R"({{"actor":"system","count":{}}})", *n);
  // One audit row stands for the whole batch, so it carries a fresh id rather than a request's,
  // and nil user and tenant. If it cannot be written, the error is returned in place of the count.
  auto row = audit::WriteAuditLog(ctx, db, "expire:sweep", "insight_share_request", payload, Uuid::New(), Uuid(),
                                  Uuid());
  if (!row.ok()) return Wrap(row.error(), "sweep audit write: ");
  return n;
}

void SweepPass(const Context& ctx, const data::Client& db, bool first, const LinePrinter& log) {
  auto n = SweepExpiredOnce(ctx, db);
  // Tested after the sweep, so a missing printer silences the output but not the work.
  if (!log) return;
  if (!n.ok()) {
    log((first ? "[-] insight-share-request sweeper initial pass: " : "[!] insight-share-request sweeper: ") +
        n.error().Message());
  } else if (*n > 0) {
    log(fmt::format("[-] insight-share-request sweeper: expired {} pending rows{}", *n, first ? " at startup" : ""));
  }
}

void ScheduleSweeper(scheduler::Scheduler& s, const data::Client& db, std::chrono::minutes interval, LinePrinter log) {
  if (interval.count() <= 0) return;
  if (log) log("[-] insight-share-request sweeper: starting (interval " + DurationText(interval) + ")");
  scheduler::Worker w;
  w.name = "insight-share-request sweeper";
  w.period = interval;
  w.first = scheduler::Duration::zero();
  // Passes of one worker never overlap, so the flag is read and set by one pass at a time.
  auto first = std::make_shared<std::atomic<bool>>(true);
  // exchange returns the old value: true for the first pass, false for each later one, even if the
  // first failed. The flag sits behind a shared_ptr because an atomic cannot be copied, and copies
  // of the task must share one flag.
  s.Add(w, [db, log = std::move(log), first](const Context& ctx) { SweepPass(ctx, db, first->exchange(false), log); });
}

}  // namespace nq::sharedinsight
