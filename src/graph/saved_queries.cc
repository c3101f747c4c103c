/*
 * Reads and writes saved-query rows through the generated data client and hands its results and
 * errors straight back. List and Get narrow by tenant in the query itself, while Update and Delete
 * work on a row the caller has already loaded. Neither of those two calls IsOwner, so that check
 * belongs to the caller.
 */
#include "graph/saved_queries.h"

#include "data/gen/saved_query.h"
#include "data/gen/tenant.h"

namespace nq::graph::savedq {

namespace sq = data::savedquery;

Result<std::vector<SavedQueryPtr>> List(const data::Client& db, const Context& ctx, const Uuid& tenant) {
  return db.SavedQuery().Query().Where(sq::Tenant.HasWith({data::tenant::ID(tenant)}))
      .Order(sq::CreatedAt.Desc()).All(ctx);
}

Result<SavedQueryPtr> Get(const data::Client& db, const Context& ctx, const Uuid& id, const Uuid& tenant) {
  return db.SavedQuery().Query().Where({sq::ID(id), sq::Tenant.HasWith({data::tenant::ID(tenant)})}).Only(ctx);
}

Result<SavedQueryPtr> Create(const data::Client& db, const Context& ctx, const Uuid& tenant, const Uuid& owner,
                             const std::string& name, const std::string& query, const std::string& kind) {
  auto b = db.SavedQuery().Create().SetName(name).SetQuery(query).SetKind(kind).SetTenantID(tenant);
  // A nil owner is left unset, not stored as a zero UUID.
  if (!owner.IsNil()) b.SetOwnerID(owner);
  return b.Save(ctx);
}

bool IsOwner(const data::SavedQuery& q, const Uuid& user) {
  auto owner = q.FkSavedQueryOwner();
  return owner && !owner->IsNil() && *owner == user;
}

Result<SavedQueryPtr> Update(const data::Client& db, const Context& ctx, const data::SavedQuery& q, const Change& c) {
  auto b = db.SavedQuery().UpdateOneID(q.ID);
  // The tenant condition is added only when the loaded row carries its tenant key; otherwise the
  // id alone selects.
  if (auto t = q.FkSavedQueryTenant()) b.Where(sq::Tenant.HasWith({data::tenant::ID(*t)}));
  if (c.name) b.SetName(*c.name);
  // The kind is written only together with a new text, so a rename leaves it alone.
  if (c.query) b.SetQuery(*c.query).SetKind(c.kind);
  return b.Save(ctx);
}

Error Delete(const data::Client& db, const Context& ctx, const data::SavedQuery& q) {
  return db.SavedQuery().DeleteOneID(q.ID).Exec(ctx);
}

}  // namespace nq::graph::savedq
