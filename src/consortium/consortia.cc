/*
 * Creates and dissolves consortia and removes single members, all by way of the membership rows. A
 * zero revoked time means a membership has not been revoked, and a zero joined time means it still
 * waits for approval. Creation and dissolution each do their writes in one transaction, so a
 * failing step leaves none of them behind. The dissolve that takes a Federation runs the plain one
 * first and then has the directory row withdrawn.
 */
#include "consortium/discovery.h"
#include "consortium/peer_outbox.h"
#include "consortium/membership.h"
#include "consortium/remote_invites.h"
#include "consortium/service.h"
#include "core/linelog.h"

#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_graph_schema.h"
#include "data/gen/consortium_invite.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

namespace nq::consortium {
namespace cm = data::consortiummembership;

// Each error here is a function-local static, built once on first use, so it is ready even when
// another static's initialiser asks for it.
const Error& ErrCreatingConsortium() {
  static const Error e = NewError("creating consortium");
  return e;
}
const Error& ErrCreatingOwnerMembership() {
  static const Error e = NewError("creating owner membership");
  return e;
}
const Error& ErrStillHasMembers() {
  static const Error e = NewError(ErrorKind::kConflict, "cannot delete a consortium that still has members");
  return e;
}
const Error& ErrOwnerRowRemoval() {
  static const Error e = NewError(
      ErrorKind::kInvalidInput, "the owner's membership cannot be removed \u2014 dissolve the consortium instead");
  return e;
}
const Error& ErrMemberNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "member not found");
  return e;
}

Result<std::shared_ptr<data::Consortium>> CreateConsortium(const Context& ctx, const data::Client& db,
                                                           const NewConsortium& in, const Uuid& tenant,
                                                           const Uuid& user) {
  std::shared_ptr<data::Consortium> made;
  Error err = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    auto c = tx.Consortium().Create().SetName(in.name).SetSlug(in.slug).SetDescription(in.description)
                 .SetVisibility(in.visibility).Save(ctx);
    if (!c.ok()) return WrapWithText(ErrCreatingConsortium(), "creating consortium: " + c.error().Message());
    // The owner's row is joined now and unrevoked, so it counts as an active member from the
    // start; the limit of one in DissolveConsortium allows for it.
    auto owner = tx.ConsortiumMembership().Create().SetJoinedAt(Time::Now()).SetRevokedAt(Time()).SetRole("owner")
                     .SetConsortiumID((*c)->ID).SetTenantID(tenant).SetInvitedByID(user).Save(ctx);
    if (!owner.ok()) {
      return WrapWithText(ErrCreatingOwnerMembership(), "creating owner membership: " + owner.error().Message());
    }
    made = *c;
    return Error();
  });
  if (err) return err;
  // Only after the error test: `made` is still null when a step in the transaction failed.
  made->Unwrap();
  return made;
}

Error DissolveConsortium(const Context& ctx, const data::Client& db, const Uuid& consortium) {
  return data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    const auto of = cm::Consortium.HasWith({data::consortium::ID(consortium)});
    auto active = tx.ConsortiumMembership().Query().Where({of, cm::RevokedAt.EQ(Time()), cm::JoinedAt.NEQ(Time())})
                      .Count(ctx);
    if (!active.ok()) return Wrap(active.error(), "counting members: ");
    // The one active row allowed is the owner's. An owner and one joined member count 2 and are
    // refused; an owner and three pending requests count 1 and go through.
    if (*active > 1) return ErrStillHasMembers();
    // No test of the times here: pending and revoked memberships go as well.
    if (auto n = tx.ConsortiumMembership().Delete().Where(of).Exec(ctx); !n.ok()) {
      return Wrap(n.error(), "removing memberships: ");
    }
    if (auto n = tx.ConsortiumInvite().Delete()
                     .Where(data::consortiuminvite::Consortium.HasWith({data::consortium::ID(consortium)}))
                     .Exec(ctx);
        !n.ok()) {
      return Wrap(n.error(), "removing invites: ");
    }
    if (auto n = tx.ConsortiumGraphSchema().Delete()
                     .Where(data::consortiumgraphschema::Consortium.HasWith({data::consortium::ID(consortium)}))
                     .Exec(ctx);
        !n.ok()) {
      return Wrap(n.error(), "removing schema publications: ");
    }
    // Last, after the rows that refer to the consortium.
    return tx.Consortium().DeleteOneID(consortium).Exec(ctx);
  });
}

Error DissolveConsortium(const Context& ctx, const Federation& fed, const Uuid& consortium) {
  // Read before the delete, since the visibility and the row handed to QueueDirectorySync are gone
  // afterwards. If this read fails, the dissolve still runs but no withdrawal is queued.
  auto before = fed.db->Consortium().Get(ctx, consortium);
  if (Error e = DissolveConsortium(ctx, *fed.db, consortium)) return e;
  // A public consortium's directory row goes with it, in the background.
  if (before.ok() && IsPublic((*before)->Visibility) && !fed.broker.empty()) {
    // The dissolve is already committed, so a failure from here on is logged and the caller still
    // gets success.
    auto queued = QueueDirectorySync(ctx, fed, *fed.db, **before, Uuid(), "", true);
    if (!queued.ok()) {
      linelog::Warn("[consortium] broker sync after dissolve({}) failed: {}", consortium.String(),
                    queued.error().Message());
    } else {
      RunDetached(fed, "consortium directory withdraw", std::chrono::seconds(20),
                  [fed, id = *queued, consortium](const Context& task) {
                    // The task captures copies, because it may run after this call has returned.
                    SendDirectorySync(task, fed, id, consortium, true);
                  });
    }
  }
  return Error();
}

Result<Uuid> RemoveMember(const Context& ctx, const data::Client& db, const Uuid& consortium,
                          const Uuid& membership) {
  // Used for both the lookup and the delete. A membership ID of another consortium matches nothing
  // and ends as "member not found"; a pending request matches and can be removed too.
  const std::vector<data::Pred<data::ConsortiumMembership>> which = {
      cm::ID(membership), cm::Consortium.HasWith({data::consortium::ID(consortium)}), cm::RevokedAt.EQ(Time())};
  auto row = db.ConsortiumMembership().Query().Where(which).With(cm::Tenant).Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return ErrMemberNotFound();
    return Wrap(row.error(), "finding member: ");
  }
  if ((*row)->Role == "owner") return ErrOwnerRowRemoval();
  // Conditional: of two removals at once one deletes, the other finds nothing.
  auto n = db.ConsortiumMembership().Delete().Where(which).Exec(ctx);
  if (!n.ok()) return Wrap(n.error(), "removing member: ");
  if (*n == 0) return ErrMemberNotFound();
  // The tenant was loaded with the row before the delete. The result is the nil UUID when the row
  // has no tenant.
  return (*row)->Edges.Tenant ? (*row)->Edges.Tenant->ID : Uuid();
}

}  // namespace nq::consortium
