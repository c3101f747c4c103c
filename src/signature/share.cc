// Sharing a signature into one consortium of the owning tenant, and back.
#include "consortium/membership.h"
#include "data/gen/tenant.h"
#include "signature/service.h"

namespace nq::signature {
namespace {

namespace gs = data::graphsignature;

// Share and unshare both call this first: id and owning tenant are matched in one query, so
// another tenant's signature fails the same way as an unknown id.
Result<SignaturePtr> OwnSignature(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  return db.GraphSignature().Query().Where({gs::ID(id), gs::Tenant.HasWith({data::tenant::ID(tenant)})}).Only(ctx);
}

}  // namespace

const Error& ErrNotMember() {
  // Built once on first use, so the returned reference stays valid for callers.
  static const Error e = NewError(ErrorKind::kForbidden, "tenant is not a member of that consortium");
  return e;
}

Error ShareToConsortium(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& signature,
                        const Uuid& consortium) {
  auto s = OwnSignature(ctx, db, tenant, signature);
  if (!s.ok()) return s.error();
  auto member = consortium::CheckMembership(ctx, db, consortium, tenant);
  // A failed lookup is returned as its own wrapped error, distinct from the forbidden error for a
  // plain "no".
  if (!member.ok()) return Wrap(member.error(), "checking membership: ");
  if (!*member) return ErrNotMember();
  // Updates by id alone, so the ownership check above must come first.
  auto saved = db.GraphSignature().UpdateOneID(signature).SetConsortiumID(consortium).Save(ctx);
  return saved.ok() ? Error() : saved.error();
}

Error Unshare(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& signature) {
  auto s = OwnSignature(ctx, db, tenant, signature);
  if (!s.ok()) return s.error();
  // Membership is not checked here, so a tenant that has left the consortium can still withdraw
  // its signature.
  auto saved = db.GraphSignature().UpdateOneID(signature).ClearConsortium().Save(ctx);
  return saved.ok() ? Error() : saved.error();
}

}  // namespace nq::signature
