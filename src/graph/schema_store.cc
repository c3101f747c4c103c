#include "graph/schema_store.h"

#include "data/errors.h"
#include "data/gen/tenant.h"

namespace nq::graph {
namespace {

Result<std::shared_ptr<data::GraphSchema>> FindSchema(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  return db.GraphSchema()
      .Query()
      .Where(data::graphschema::Tenant.HasWith({data::tenant::ID(tenant)}))
      .With(data::graphschema::ActiveVersion)
      .Order(data::graphschema::CreatedAt.Asc())
      .Order(data::graphschema::ID.Asc())
      .First(ctx);
}

}  // namespace

Result<std::shared_ptr<data::GraphSchema>> GetOrCreateSchema(const Context& ctx, const data::Client& db,
                                                             const Uuid& tenant) {
  auto found = FindSchema(ctx, db, tenant);
  if (found.ok() || !data::IsNotFound(found.error())) return found;
  auto made = db.GraphSchema().Create().SetTenantID(tenant).Save(ctx);
  if (made.ok()) return made;
  // A concurrent first call inserted the tenant's row first: read it.
  if (data::IsConstraintError(made.error())) return FindSchema(ctx, db, tenant);
  return made.error();
}

}  // namespace nq::graph
