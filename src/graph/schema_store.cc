#include "graph/schema_store.h"

#include "data/errors.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "graph/txlock.h"

namespace nq::graph {
namespace {

template <class C>
Result<std::shared_ptr<data::GraphSchema>> FindSchema(C& db, const Context& ctx, const Uuid& tenant_id) {
  return db.GraphSchema()
      .Query()
      .Where(data::graphschema::Tenant.HasWith({data::tenant::ID(tenant_id)}))
      .With(data::graphschema::ActiveVersion)
      .Only(ctx);
}

}  // namespace

Result<std::shared_ptr<data::GraphSchema>> GetOrCreateSchema(const data::Client& db, const Context& ctx,
                                                             const Uuid& tenant_id) {
  auto found = FindSchema(db, ctx, tenant_id);
  if (found.ok()) return found;
  if (!data::IsNotFound(found.error())) return Wrap(found.error(), "querying graph schema: ");

  // First use: look again and create under the tenant's lock, so that
  // concurrent first calls find the record the first of them made.
  std::shared_ptr<data::GraphSchema> out;
  Error err = InLockedTx(db, ctx, "graph_schemas.tenant:" + tenant_id.String(), [&](data::Tx& tx) -> Error {
    auto again = FindSchema(tx, ctx, tenant_id);
    if (again.ok()) {
      out = *again;
      return {};
    }
    if (!data::IsNotFound(again.error())) return Wrap(again.error(), "querying graph schema: ");
    auto made = tx.GraphSchema().Create().SetTenantID(tenant_id).Save(ctx);
    if (!made.ok()) return Wrap(made.error(), "creating graph schema: ");
    out = *made;
    return {};
  });
  if (err) return err;
  out->Unwrap();
  return out;
}

}  // namespace nq::graph
