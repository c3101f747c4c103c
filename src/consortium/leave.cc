/*
 * Ends a tenant's membership of a consortium at its own wish. One transaction finds the unrevoked
 * row, turns an owner away, unlinks the tenant's insights and deletes the row; the audit entry and
 * the leave event follow only after it has succeeded.
 */
#include "consortium/service.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"

namespace nq::consortium {
namespace cm = data::consortiummembership;

// Built on first use and kept for the life of the process, so the returned reference stays valid.
const Error& ErrNotActiveMember() {
  static const Error e = NewError(ErrorKind::kNotFound, "consortium: not an active member");
  return e;
}
const Error& ErrOwnerCannotLeave() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "consortium: owner cannot leave its own consortium");
  return e;
}

Result<LeaveResult> Leave(const Context& ctx, const Federation& fed, const std::string& reason,
                          const Uuid& consortium, const Uuid& tenant, const Uuid& user) {
  LeaveResult out;
  // The insights' unlinking and the row's deletion commit together; the
  // deletion is conditional, so of two departures at once the second finds
  // no row and is told it is no member.
  Error err = data::WithTx(*fed.db, ctx, [&](data::Tx& tx) -> Error {
    auto row = tx.ConsortiumMembership().Query()
                   .Where({cm::Consortium.HasWith({data::consortium::ID(consortium)}),
                           cm::Tenant.HasWith({data::tenant::ID(tenant)}), cm::RevokedAt.EQ(Time())})
                   .First(ctx);
    if (!row.ok()) {
      if (data::IsNotFound(row.error())) return ErrNotActiveMember();
      return Wrap(row.error(), "loading membership: ");
    }
    // Tested before the first write, so a refused owner's insights stay linked.
    if ((*row)->Role == "owner") return ErrOwnerCannotLeave();
    // Only insights of both this tenant and this consortium lose the link; the insights themselves
    // stay.
    auto n = tx.Insight().Update()
                 .Where({data::insight::Tenant.HasWith({data::tenant::ID(tenant)}),
                         data::insight::Consortium.HasWith({data::consortium::ID(consortium)})})
                 .ClearConsortium()
                 .Save(ctx);
    if (!n.ok()) return Wrap(n.error(), "revoking shared insights: ");
    auto gone = tx.ConsortiumMembership().Delete().Where({cm::ID((*row)->ID), cm::RevokedAt.EQ(Time())}).Exec(ctx);
    if (!gone.ok()) return Wrap(gone.error(), "revoking membership: ");
    // Returning an error here also undoes the unlinking above.
    if (*gone == 0) return ErrNotActiveMember();
    out.membership_id = (*row)->ID;
    out.insights_revoked = *n;
    return Error();
  });
  // Past this point the departure stands, so neither the audit entry nor the event can tell of one
  // that was rolled back.
  if (err) return err;
  RecordAudit(*fed.db, "leave", "consortium", consortium, user, tenant);
  RecordEvent(ctx, fed, "RecordLeave", ReportTo::kLog, kLeave, ToJSON(LeavePayload{tenant, reason}), false, "",
              consortium, tenant);
  return out;
}

}  // namespace nq::consortium
